// Runs of chunks of chunked encryption (chunked/chunked.hpp) against a model
// that seals and opens one chunk at a time with AES-GCM directly.
//
//   key size (1, bit 0: 16 or 32 bytes), key (32, the first 16 for AES-128),
//   base nonce (12), first index (1 + 2: mode bit 0 of the first byte set,
//   2^38 - 1 - the u16, near the limit; clear, the u16), final (1),
//   plaintext length (2, mod 3 * 16384 + 100; its bytes a counter pattern),
//   edits (1, mod 4), each a position (4, mod the sealed size) and an XOR
//   mask (1); then the rest of the input, appended to the sealed run.
// seal_run must write the model's chunks, or refuse exactly the sizes and
// indices no run has. On the edited bytes, open_run must refuse the sizes
// opened_run_size refuses, and otherwise open exactly when every chunk opens
// in the model, giving its plaintext, or fail with `out` all zero; opening
// in place and from an unstable input give the same.
#include <algorithm>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "chunked/chunked.hpp"
#include "fixtures.hpp"

namespace {

using korvix::ErrorKind;
using korvix::fuzz::Bytes;
namespace ch = korvix::chunked;

// Nonce of chunk i: the base nonce XOR i as a 96-bit big-endian integer.
std::array<std::uint8_t, 12> model_nonce(const std::array<std::uint8_t, 12>& base, std::uint64_t i) {
    std::array<std::uint8_t, 12> be{};
    for (int b = 11; b >= 4; --b, i >>= 8) be[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i);
    for (std::size_t b = 0; b < 12; ++b) be[b] ^= base[b];
    return be;
}

// Lengths of the chunks of a run of n plaintext bytes.
std::vector<std::size_t> chunk_lengths(std::size_t n, bool final) {
    std::vector<std::size_t> lens(n / ch::kChunkSize, ch::kChunkSize);
    if (final) lens.push_back(n % ch::kChunkSize);
    return lens;
}

template <std::size_t K>
void run(korvix::fuzz::Input& in, std::span<const std::uint8_t, 32> key_bytes) {
    const auto base = in.fixed<12>();
    const std::uint8_t mode = in.u8();
    const std::uint16_t at = in.u16();
    const std::uint64_t first = (mode & 1) ? ch::kMaxChunks - 1 - at : at;
    const bool final = in.flag();
    std::vector<std::uint8_t> pt(in.u16() % (3 * ch::kChunkSize + 100));
    for (std::size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<std::uint8_t>(i * 7 + 3);

    const ch::ChunkKey<K> key(key_bytes.template first<K>(), base);
    const korvix::aead::AesGcm<K> model(key_bytes.template first<K>());
    const std::vector<std::size_t> lens = chunk_lengths(pt.size(), final);
    const bool sealable = (final || pt.size() % ch::kChunkSize == 0) && first + lens.size() <= ch::kMaxChunks;
    std::vector<std::uint8_t> sealed(ch::sealed_run_size(pt.size(), final));
    const korvix::Status st = key.seal_run(first, pt, final, sealed);
    KORVIX_FUZZ_CHECK(st.ok() == sealable);
    if (!sealable) {
        KORVIX_FUZZ_CHECK(st.error().kind == ErrorKind::InvalidParameter);
        return;
    }
    std::size_t off = 0, pos = 0;
    for (std::size_t i = 0; i < lens.size(); ++i) {
        std::vector<std::uint8_t> one(lens[i] + ch::kTagSize);
        KORVIX_FUZZ_CHECK(model.seal(model_nonce(base, first + i), {}, std::span(pt).subspan(pos, lens[i]),
                                     std::span(one).first(lens[i]), std::span(one).template last<16>()));
        KORVIX_FUZZ_CHECK(std::equal(one.begin(), one.end(), sealed.begin() + static_cast<std::ptrdiff_t>(off)));
        off += one.size();
        pos += lens[i];
    }

    for (std::uint8_t edits = in.u8() % 4; edits > 0 && !sealed.empty(); --edits) {
        const std::uint32_t p = in.u32();
        sealed[p % sealed.size()] ^= in.u8();
    }
    const Bytes extra = in.rest();
    sealed.insert(sealed.end(), extra.begin(), extra.end());

    const std::int64_t size = ch::opened_run_size(sealed.size(), final);
    std::vector<std::uint8_t> out(size < 0 ? 0 : static_cast<std::size_t>(size));
    const korvix::Status opened = key.open_run(first, sealed, final, out);
    if (size < 0) {
        KORVIX_FUZZ_CHECK(!opened.ok() && opened.error().kind == ErrorKind::InvalidParameter);
        return;
    }
    // The model: every chunk of the layout opened alone.
    bool all_open = first + chunk_lengths(out.size(), final).size() <= ch::kMaxChunks;
    std::vector<std::uint8_t> expect(out.size());
    off = pos = 0;
    std::uint64_t i = 0;
    for (const std::size_t len : chunk_lengths(out.size(), final)) {
        std::array<std::uint8_t, 16> tag;
        std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(off + len), 16, tag.begin());
        all_open = all_open && model.open(model_nonce(base, first + i), {}, std::span(sealed).subspan(off, len), tag,
                                          std::span(expect).subspan(pos, len));
        off += len + ch::kTagSize;
        pos += len;
        ++i;
    }
    KORVIX_FUZZ_CHECK(opened.ok() == all_open);
    KORVIX_FUZZ_CHECK(opened.ok() ? korvix::fuzz::equal(out, expect) : korvix::fuzz::all_zero(out));
    // In place, and copied chunk by chunk from an input that could change.
    std::vector<std::uint8_t> area = sealed;
    const korvix::Status in_place = key.open_run(first, area, final, std::span(area).first(out.size()));
    KORVIX_FUZZ_CHECK(in_place.ok() == opened.ok());
    if (opened.ok()) KORVIX_FUZZ_CHECK(korvix::fuzz::equal(std::span(area).first(out.size()), out));
    std::vector<std::uint8_t> copied(out.size());
    const korvix::Status unstable = key.open_run(first, sealed, final, copied, false);
    KORVIX_FUZZ_CHECK(unstable.ok() == opened.ok() && korvix::fuzz::equal(copied, out));
}

}  // namespace

KORVIX_FUZZ_TARGET(chunked_runs, 1024) {
    korvix::fuzz::Input in(data);
    const bool aes256 = in.flag();
    const auto key = in.fixed<32>();
    if (aes256) {
        run<32>(in, key);
    } else {
        run<16>(in, key);
    }
}
