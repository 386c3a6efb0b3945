// SHA-256 (FIPS 180-4), HMAC-SHA-256 and HKDF-SHA-256: every compression
// backend this CPU has (portable, SHA-NI) hashes a message alike in one update
// and in pieces; HMAC matches its definition H((K ^ opad) || H((K ^ ipad) || m))
// computed here on the portable backend; HKDF extract is HMAC(salt, IKM) and a
// shorter HKDF output is a prefix of a longer one.
//   piece size (2), key length (1), key, output length (2, modulo 8161), message (the rest)
#include <algorithm>
#include <array>
#include <vector>

#include "differential.hpp"
#include "fixtures.hpp"
#include "sha2/hmac_sha256.hpp"
#include "sha2/sha256.hpp"

namespace {

using korvix::Sha256;
using korvix::Sha256Backend;
using korvix::fuzz::Bytes;
using korvix::fuzz::Outcome;
using Digest = std::array<std::uint8_t, 32>;

constexpr std::array<Sha256Backend, 2> kBackends = {Sha256Backend::Portable, Sha256Backend::ShaNi};

Digest hash(Sha256Backend b, Bytes msg, std::size_t piece) {
    Sha256 h(b);
    for (std::size_t off = 0; off < msg.size(); off += piece)
        h.update(msg.subspan(off, std::min(piece, msg.size() - off)));
    Digest d{};
    h.finish(d);
    return d;
}

// RFC 2104 written out: the key hashed when longer than a block, then padded.
Digest hmac_model(Bytes key, Bytes msg) {
    std::array<std::uint8_t, 64> k{};
    if (key.size() > 64) {
        const Digest kd = hash(Sha256Backend::Portable, key, 64);
        std::copy(kd.begin(), kd.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::vector<std::uint8_t> inner, outer;
    for (std::uint8_t b : k) inner.push_back(b ^ 0x36);
    for (std::uint8_t b : k) outer.push_back(b ^ 0x5c);
    inner.insert(inner.end(), msg.begin(), msg.end());
    const Digest ih = hash(Sha256Backend::Portable, inner, inner.size() + 1);
    outer.insert(outer.end(), ih.begin(), ih.end());
    return hash(Sha256Backend::Portable, outer, outer.size() + 1);
}

void check_hkdf(Bytes key, Bytes msg, std::size_t length) {
    std::vector<std::uint8_t> longer(korvix::kHkdfSha256MaxLength), shorter(length);
    KORVIX_FUZZ_CHECK(korvix::hkdf_sha256(msg, key, key, longer).ok());
    KORVIX_FUZZ_CHECK(korvix::hkdf_sha256(msg, key, key, shorter).ok());
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(shorter, Bytes(longer).first(length)));
    Digest prk{};
    korvix::hkdf_sha256_extract(key, msg, prk);
    KORVIX_FUZZ_CHECK(prk == hmac_model(key.empty() ? Bytes(Digest{}) : key, msg));
    std::vector<std::uint8_t> too_long(korvix::kHkdfSha256MaxLength + 1);
    KORVIX_FUZZ_CHECK(!korvix::hkdf_sha256_expand(prk, key, too_long).ok());
}

}  // namespace

// Several blocks, every tail, keys around the block size.
KORVIX_FUZZ_TARGET(sha256_backends, 1024) {
    korvix::fuzz::Input in(data);
    const std::size_t piece = std::max<std::size_t>(1, in.u16() % 300);
    const Bytes key = in.take(in.u8());
    const std::size_t length = in.u16() % (korvix::kHkdfSha256MaxLength + 1);
    const Bytes msg = in.rest();

    Outcome o;
    korvix::fuzz::check_backends_agree<Sha256Backend>(
        kBackends, korvix::sha256_backend_available,
        [&](Sha256Backend b) {
            Outcome r;
            r.add(hash(b, msg, msg.size() + 1));
            r.add(hash(b, msg, piece));
            return r;
        },
        &o);
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(Bytes(o.bytes).first(32), Bytes(o.bytes).last(32)));

    Digest mac{};
    korvix::hmac_sha256(key, msg, mac);
    KORVIX_FUZZ_CHECK(mac == hmac_model(key, msg));
    check_hkdf(key, msg, length);
}
