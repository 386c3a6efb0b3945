// HMAC (RFC 2104, FIPS 198-1) and the HKDF expand step (RFC 5869 section
// 2.3) over any of the SHA-2 hash classes, which HmacSha256 and HmacSha512
// name. Internal to sha2/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secure.hpp"

namespace korvix::sha2_detail {

// The compression functions spill keyed chaining values (key-equivalent in
// HMAC) to their frames, about 100 bytes deep for SHA-256 and 200 for
// SHA-512 (-fstack-usage); the keyed entry points wipe that much and more
// once done.
constexpr std::size_t kCompressStackSpill = 1024;

// Incremental HMAC over Hash (update(), finish(span<Digest>), copyable):
// keyed once, update() any number of times, then finish() once. Copyable, so
// a keyed state can serve several messages.
template <class Hash, std::size_t Block, std::size_t Digest>
class Hmac {
public:
    explicit Hmac(std::span<const std::uint8_t> key) noexcept {
        // The key padded to one block, hashed first when longer than a block,
        // then xored with ipad (0x36) and with opad (0x5c).
        SecretArray<Block> k;
        if (key.size() > Block) {
            Hash h;
            h.update(key);
            h.finish(k.span().template first<Digest>());
        } else {
            copy_bytes(k.span(), key);
        }
        xor_pad(k.span(), 0x36);
        inner_.update(k.span());
        xor_pad(k.span(), 0x36 ^ 0x5c);
        outer_.update(k.span());
    }

    void update(std::span<const std::uint8_t> data) noexcept { inner_.update(data); }

    // Writes the tag; the object must not be updated afterwards.
    void finish(std::span<std::uint8_t, Digest> out) noexcept {
        SecretArray<Digest> inner_digest;
        inner_.finish(inner_digest.span());
        outer_.update(inner_digest.span());
        outer_.finish(out);
    }

private:
    static void xor_pad(std::span<std::uint8_t, Block> block, std::uint8_t pad) noexcept {
        for (std::uint8_t& b : block) b ^= pad;
    }

    Hash inner_;  // H((K ^ ipad) || ...)
    Hash outer_;  // H((K ^ opad) || ...), fed the inner digest at finish()
};

// HMAC(key, the concatenation of data) into out, then the stack wipe.
template <class Mac, std::size_t Digest>
void mac_parts(std::span<const std::uint8_t> key, ByteParts data, std::span<std::uint8_t, Digest> out) noexcept {
    {
        Mac mac(key);
        for (std::span<const std::uint8_t> part : data) mac.update(part);
        mac.finish(out);
    }
    wipe_stack_below<kCompressStackSpill>();
}

// RFC 5869 section 2.3: T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty;
// OKM = the first okm.size() bytes of T(1) || T(2) ... The caller has checked
// okm.size() <= 255 * Digest.
template <class Mac, std::size_t Digest>
void hkdf_expand(std::span<const std::uint8_t> prk, ByteParts info, std::span<std::uint8_t> okm) noexcept {
    {
        const Mac keyed(prk);
        SecretArray<Digest> t;
        for (std::size_t done = 0, i = 1; done < okm.size(); ++i) {
            Mac mac = keyed;
            if (i > 1) mac.update(t.span());
            for (std::span<const std::uint8_t> part : info) mac.update(part);
            const std::uint8_t counter = static_cast<std::uint8_t>(i);
            mac.update(std::span<const std::uint8_t>(&counter, 1));
            mac.finish(t.span());
            const std::size_t take = std::min(Digest, okm.size() - done);
            copy_bytes(okm.subspan(done), t.span().first(take));
            done += take;
        }
    }
    wipe_stack_below<kCompressStackSpill>();
}

}  // namespace korvix::sha2_detail
