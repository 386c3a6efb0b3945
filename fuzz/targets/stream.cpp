// The stream engine driven by a script: a header, then operations on a
// decryptor (and an encryptor with the same key) decoded from the input.
//
//   level (1, value mod 3), capsule mode (1): even, the capsule is
//     encapsulated here from m (32); odd, it is raw input bytes
//   base nonce (12), chunk size code (1): 0..249 as is (0 is refused),
//     250 = 16 MiB, 251 = 16 MiB + 1, 252..255 = a u32 from the input
//   then up to kMaxOps operations, one code byte each:
//     0  encryptor seals a chunk of n (1) input bytes; the frame, damaged at
//        a byte position (2) by an XOR mask (1) (0: intact), is fed
//     1  a raw frame: n (1) ciphertext bytes and a tag (16)
//     2  a chunk sealed here for the index `delta` (1, signed) away
//     3  the encryptor's EOF marker (it is then finished)
//     4  an EOF tag sealed here for the index `delta` (1, signed) away
//     5  a raw EOF tag (16)
// Every chunk fed is first opened at the running index by decrypt_chunk_at,
// which must leave the decryptor as it was.
// After every operation the decryptor must agree with a model: chunk i opens
// with AES-256-GCM under nonce i (u32 BE) || base nonce bytes 4..11 and
// associated data i (u32 BE); a ciphertext over the chunk size is refused
// first, then anything after the EOF marker, then a failed tag (which leaves
// only zeros in the output); a refusal changes nothing.
#include <cstring>
#include <optional>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "fixtures.hpp"
#include "stream.hpp"

namespace {

using korvix::ErrorKind;
using korvix::SecurityLevel;
using korvix::StreamDecryptor;
using korvix::StreamEncryptor;
using korvix::aead::Aes256Gcm;
using korvix::fuzz::Bytes;

constexpr int kMaxOps = 64;

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The decryptor as it should be, with its own cipher.
struct Model {
    Aes256Gcm cipher;
    std::array<std::uint8_t, 12> base_nonce;
    std::uint32_t chunk_size;
    std::uint32_t index = 0;
    bool eof = false;

    std::array<std::uint8_t, 12> nonce(std::uint32_t i) const {
        std::array<std::uint8_t, 12> n = base_nonce;
        put_be32(n.data(), i);
        return n;
    }
    bool open(std::uint32_t i, Bytes ct, std::span<const std::uint8_t, 16> tag, std::span<std::uint8_t> out) const {
        std::uint8_t aad[4];
        put_be32(aad, i);
        return cipher.open(nonce(i), aad, ct, tag, out);
    }
    void seal(std::uint32_t i, Bytes pt, std::span<std::uint8_t> out, std::span<std::uint8_t, 16> tag) const {
        std::uint8_t aad[4];
        put_be32(aad, i);
        (void)cipher.seal(nonce(i), aad, pt, out, tag);
    }
};

struct Script {
    korvix::fuzz::Input& in;
    Model& model;
    StreamDecryptor& dec;
    std::optional<StreamEncryptor>& enc;
};

void check_state(const Script& s) {
    KORVIX_FUZZ_CHECK(s.dec.chunk_index() == s.model.index);
    KORVIX_FUZZ_CHECK(s.dec.eof_seen() == s.model.eof);
}

// decrypt_chunk_at at the running index: the model's verdict (the EOF marker
// aside, which it does not look at) and nothing in the decryptor moved.
void open_at_running_index(Script& s, Bytes ct, std::span<const std::uint8_t, 16> tag) {
    const Model& m = s.model;
    std::vector<std::uint8_t> want(ct.size());
    std::vector<std::uint8_t> out(ct.size(), 0xA5);
    const auto r = s.dec.decrypt_chunk_at(m.index, ct, tag, out);
    if (ct.size() > m.chunk_size) {
        KORVIX_FUZZ_CHECK(!r && r.error().kind == ErrorKind::InvalidParameter);
    } else if (!m.open(m.index, ct, tag, want)) {
        KORVIX_FUZZ_CHECK(!r && r.error().kind == ErrorKind::Decryption && korvix::fuzz::all_zero(out));
    } else {
        KORVIX_FUZZ_CHECK(r.ok() && out == want);
    }
    check_state(s);
}

void feed_chunk(Script& s, Bytes ct, std::span<const std::uint8_t, 16> tag) {
    open_at_running_index(s, ct, tag);
    Model& m = s.model;
    std::vector<std::uint8_t> want(ct.size());
    std::vector<std::uint8_t> out(ct.size(), 0xA5);
    const auto size = s.dec.plaintext_size(ct.size());
    const auto r = s.dec.decrypt_chunk(ct, tag, out);
    if (ct.size() > m.chunk_size) {
        KORVIX_FUZZ_CHECK(!size && !r && r.error().kind == ErrorKind::InvalidParameter);
    } else if (m.eof || !m.open(m.index, ct, tag, want)) {
        KORVIX_FUZZ_CHECK(size && size.value() == ct.size());
        KORVIX_FUZZ_CHECK(!r && r.error().kind == ErrorKind::Decryption);
        KORVIX_FUZZ_CHECK(m.eof || korvix::fuzz::all_zero(out));  // a failed tag leaves zeros
    } else {
        KORVIX_FUZZ_CHECK(r.ok() && out == want);
        ++m.index;
    }
    check_state(s);
}

void feed_eof(Script& s, std::span<const std::uint8_t, 16> tag) {
    Model& m = s.model;
    const bool accept = !m.eof && m.open(m.index, {}, tag, {});
    const auto r = s.dec.process_eof(tag);
    KORVIX_FUZZ_CHECK(r.ok() == accept);
    KORVIX_FUZZ_CHECK(r.ok() || r.error().kind == ErrorKind::Decryption);
    if (accept) {
        m.eof = true;
        ++m.index;
    }
    check_state(s);
}

// Operation 0: the encryptor's frame, L (u32 BE) || ciphertext || tag.
void encrypt_and_feed(Script& s) {
    const Bytes pt = s.in.take(s.in.u8());
    const std::uint16_t pos = s.in.u16();
    const std::uint8_t mask = s.in.u8();
    if (!s.enc) return;
    const std::uint32_t index = s.enc->chunk_index();
    auto frame = s.enc->encrypt_chunk(pt);
    if (pt.empty() || pt.size() > s.model.chunk_size) {
        KORVIX_FUZZ_CHECK(!frame && frame.error().kind == ErrorKind::InvalidParameter);
        KORVIX_FUZZ_CHECK(s.enc->chunk_index() == index);
        return;
    }
    KORVIX_FUZZ_CHECK(frame && frame.value().size() == pt.size() + 20 && s.enc->chunk_index() == index + 1);
    std::vector<std::uint8_t>& f = frame.value();
    std::uint8_t length[4];
    put_be32(length, static_cast<std::uint32_t>(pt.size()));
    KORVIX_FUZZ_CHECK(std::memcmp(f.data(), length, 4) == 0);
    std::vector<std::uint8_t> opened(pt.size());
    KORVIX_FUZZ_CHECK(s.model.open(index, Bytes(f).subspan(4, pt.size()), Bytes(f).last<16>(), opened));
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(opened, pt));
    korvix::fuzz::flip(std::span(f).subspan(4), pos, mask);
    feed_chunk(s, Bytes(f).subspan(4, pt.size()), Bytes(f).last<16>());
}

void raw_chunk(Script& s) {
    const Bytes ct = s.in.take(s.in.u8());
    const auto tag = s.in.fixed<16>();
    feed_chunk(s, ct, tag);
}

std::uint32_t index_near(const Script& s) {
    return s.model.index + static_cast<std::uint32_t>(static_cast<std::int8_t>(s.in.u8()));
}

void chunk_at_index(Script& s) {
    const std::uint32_t i = index_near(s);
    const Bytes pt = s.in.take(s.in.u8());
    std::vector<std::uint8_t> ct(pt.size());
    std::array<std::uint8_t, 16> tag;
    s.model.seal(i, pt, ct, tag);
    feed_chunk(s, ct, tag);
}

void encryptor_eof(Script& s) {
    if (!s.enc) return;
    const std::uint32_t index = s.enc->chunk_index();
    std::array<std::uint8_t, korvix::kEofMarkerSize> marker;
    const auto r = std::move(*s.enc).finalize(marker);
    s.enc.reset();
    KORVIX_FUZZ_CHECK(r.ok() && korvix::fuzz::all_zero(std::span(marker).first(4)));
    KORVIX_FUZZ_CHECK(s.model.open(index, {}, std::span(marker).last<16>(), {}));
    feed_eof(s, std::span(marker).last<16>());
}

void eof_at_index(Script& s) {
    const std::uint32_t i = index_near(s);
    std::array<std::uint8_t, 16> tag;
    s.model.seal(i, {}, {}, tag);
    feed_eof(s, tag);
}

void raw_eof(Script& s) {
    const auto tag = s.in.fixed<16>();
    feed_eof(s, tag);
}

std::uint32_t chunk_size_from(korvix::fuzz::Input& in) {
    const std::uint8_t code = in.u8();
    if (code < 250) return code;
    if (code == 250) return korvix::kMaxChunkSize;
    if (code == 251) return korvix::kMaxChunkSize + 1;
    return in.u32();
}

// The header as written and split again, and the key it carries; `header`
// stays empty if a check failed.
void open_header(korvix::fuzz::Input& in, SecurityLevel level, std::array<std::uint8_t, 32>& key,
                 korvix::StreamHeaderView* fields, std::vector<std::uint8_t>& header) {
    const std::uint8_t mode = in.u8();
    const auto& pair = korvix::fuzz::fixed_key_pair(level);
    std::vector<std::uint8_t> capsule(korvix::capsule_size(level));
    std::array<std::uint8_t, 32> sent{};
    if (mode % 2 == 0) {
        const auto m = in.fixed<32>();
        KORVIX_FUZZ_CHECK(korvix::encaps_deterministic(pair.public_key, m, level, sent, capsule).ok());
    } else {
        const Bytes raw = in.take(capsule.size());
        std::copy(raw.begin(), raw.end(), capsule.begin());
    }
    const auto base_nonce = in.fixed<12>();
    const std::uint32_t chunk_size = chunk_size_from(in);
    std::vector<std::uint8_t> written(korvix::stream_header_size(level));
    korvix::write_stream_header(capsule, base_nonce, chunk_size, written);
    KORVIX_FUZZ_CHECK(!korvix::split_stream_header(Bytes(written).first(written.size() - 1), level));
    const auto split = korvix::split_stream_header(written, level);
    KORVIX_FUZZ_CHECK(split && korvix::fuzz::equal(split.value().capsule, capsule) &&
                      korvix::fuzz::equal(split.value().base_nonce, base_nonce) &&
                      split.value().chunk_size == chunk_size);
    *fields = split.value();
    KORVIX_FUZZ_CHECK(korvix::decaps(fields->capsule, pair.secret_key, level, key).ok());
    KORVIX_FUZZ_CHECK(mode % 2 == 1 || key == sent);
    header = std::move(written);  // the buffer `fields` points into moves along
}

}  // namespace

// Each operation reads at most 1 + 255 + 16 bytes; 4 KiB is a dozen large frames or many small ones.
KORVIX_FUZZ_TARGET(stream, 4096) {
    korvix::fuzz::Input in(data);
    const SecurityLevel level = korvix::fuzz::level_from_byte(in.u8());
    std::array<std::uint8_t, 32> key{};
    std::vector<std::uint8_t> header;
    korvix::StreamHeaderView fields{{}, std::span<const std::uint8_t, 12>(key.data(), 12), 0};
    open_header(in, level, key, &fields, header);
    if (header.empty()) return;

    auto dec = StreamDecryptor::create(key, fields.base_nonce, fields.chunk_size);
    auto enc = StreamEncryptor::create(key, fields.base_nonce, fields.chunk_size);
    const bool valid = fields.chunk_size >= 1 && fields.chunk_size <= korvix::kMaxChunkSize;
    KORVIX_FUZZ_CHECK(dec.ok() == valid && enc.ok() == valid);
    if (!valid) {
        KORVIX_FUZZ_CHECK(dec.error().kind == ErrorKind::InvalidParameter &&
                          enc.error().kind == ErrorKind::InvalidParameter);
        return;
    }
    Model model{Aes256Gcm(key), {}, fields.chunk_size};
    std::copy(fields.base_nonce.begin(), fields.base_nonce.end(), model.base_nonce.begin());
    std::optional<StreamEncryptor> encryptor(enc.take());
    Script s{in, model, dec.value(), encryptor};
    for (int op = 0; op < kMaxOps && in.remaining() > 0; ++op) {
        switch (in.u8() % 6) {
            case 0: encrypt_and_feed(s); break;
            case 1: raw_chunk(s); break;
            case 2: chunk_at_index(s); break;
            case 3: encryptor_eof(s); break;
            case 4: eof_at_index(s); break;
            default: raw_eof(s); break;
        }
    }
}
