// The checks of the SHA-2 targets (sha256_backends, sha512_backends), one
// body for both hashes: every compression backend this CPU has hashes a
// message alike in one update and in pieces; HMAC matches its definition
// H((K ^ opad) || H((K ^ ipad) || m)) computed here on the portable backend;
// HKDF extract is HMAC(salt, IKM), a shorter HKDF output is a prefix of a
// longer one, and more than 255 digests is refused.
//   piece size (2), key length (1), key, output length (2, modulo max + 1), message (the rest)
#pragma once

#include <algorithm>
#include <array>
#include <vector>

#include "differential.hpp"
#include "fixtures.hpp"

namespace korvix::fuzz {

// H is a traits struct: Hash, Backend, kBlock, kDigest, kMaxLength,
// kBackends (portable first), available(), hmac(), hkdf(), extract(),
// expand() and kAnyLengthPrk (expand() takes a PRK of any length).
template <class H>
struct Sha2Checks {
    using Digest = std::array<std::uint8_t, H::kDigest>;

    static Digest hash(typename H::Backend b, Bytes msg, std::size_t piece) {
        typename H::Hash h(b);
        for (std::size_t off = 0; off < msg.size(); off += piece)
            h.update(msg.subspan(off, std::min(piece, msg.size() - off)));
        Digest d{};
        h.finish(d);
        return d;
    }

    // RFC 2104 written out: the key hashed when longer than a block, then padded.
    static Digest hmac_model(Bytes key, Bytes msg) {
        const auto portable = H::kBackends[0];
        std::array<std::uint8_t, H::kBlock> k{};
        if (key.size() > H::kBlock) {
            const Digest kd = hash(portable, key, H::kBlock);
            std::copy(kd.begin(), kd.end(), k.begin());
        } else {
            std::copy(key.begin(), key.end(), k.begin());
        }
        std::vector<std::uint8_t> inner, outer;
        for (std::uint8_t b : k) inner.push_back(b ^ 0x36);
        for (std::uint8_t b : k) outer.push_back(b ^ 0x5c);
        inner.insert(inner.end(), msg.begin(), msg.end());
        const Digest ih = hash(portable, inner, inner.size() + 1);
        outer.insert(outer.end(), ih.begin(), ih.end());
        return hash(portable, outer, outer.size() + 1);
    }

    static void check_hkdf(Bytes key, Bytes msg, std::size_t length) {
        std::vector<std::uint8_t> longer(H::kMaxLength), shorter(length);
        KORVIX_FUZZ_CHECK(H::hkdf(msg, key, key, longer).ok());
        KORVIX_FUZZ_CHECK(H::hkdf(msg, key, key, shorter).ok());
        KORVIX_FUZZ_CHECK(equal(shorter, Bytes(longer).first(length)));
        Digest prk{};
        H::extract(key, msg, prk);
        KORVIX_FUZZ_CHECK(prk == hmac_model(key.empty() ? Bytes(Digest{}) : key, msg));
        std::vector<std::uint8_t> too_long(H::kMaxLength + 1);
        KORVIX_FUZZ_CHECK(!H::expand(prk, key, too_long).ok());
        if constexpr (H::kAnyLengthPrk) {
            // Expand straight from the key as PRK: T(1) = HMAC(PRK, info || 0x01).
            Digest t1{};
            KORVIX_FUZZ_CHECK(H::expand(key, msg, t1).ok());
            std::vector<std::uint8_t> info_1(msg.begin(), msg.end());
            info_1.push_back(1);
            KORVIX_FUZZ_CHECK(t1 == hmac_model(key, info_1));
        }
    }

    static void run(Bytes data) {
        Input in(data);
        const std::size_t piece = std::max<std::size_t>(1, in.u16() % 300);
        const Bytes key = in.take(in.u8());
        const std::size_t length = in.u16() % (H::kMaxLength + 1);
        const Bytes msg = in.rest();

        Outcome o;
        check_backends_agree<typename H::Backend>(
            H::kBackends, H::available,
            [&](typename H::Backend b) {
                Outcome r;
                r.add(hash(b, msg, msg.size() + 1));
                r.add(hash(b, msg, piece));
                return r;
            },
            &o);
        KORVIX_FUZZ_CHECK(equal(Bytes(o.bytes).first(H::kDigest), Bytes(o.bytes).last(H::kDigest)));

        Digest mac{};
        H::hmac(key, msg, mac);
        KORVIX_FUZZ_CHECK(mac == hmac_model(key, msg));
        check_hkdf(key, msg, length);
    }
};

}  // namespace korvix::fuzz
