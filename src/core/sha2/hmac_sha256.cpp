// HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869).
#include "sha2/hmac_sha256.hpp"
#include "base/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/secure.hpp"

namespace korvix {

namespace {

// The key padded to one block: hashed first when longer than a block.
void block_key(std::span<const std::uint8_t> key, std::span<std::uint8_t, kSha256BlockSize> out) noexcept {
    std::memset(out.data(), 0, out.size());
    if (key.size() > kSha256BlockSize) {
        sha256(key, out.first<kSha256DigestSize>());
    } else {
        copy_bytes(out, key);
    }
}

// One byte of ipad (0x36) or opad (0x5c) xored into every byte.
void xor_pad(std::span<std::uint8_t, kSha256BlockSize> block, std::uint8_t pad) noexcept {
    for (std::uint8_t& b : block) b ^= pad;
}

// The compression functions spill keyed chaining values (key-equivalent in
// HMAC) to their frames, about 100 bytes deep (-fstack-usage); the keyed
// entry points below wipe that much and more once done.
constexpr std::size_t kCompressStackSpill = 1024;

}  // namespace

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) noexcept {
    SecretArray<kSha256BlockSize> k;
    block_key(key, k.span());
    xor_pad(k.span(), 0x36);
    inner_.update(k.span());
    xor_pad(k.span(), 0x36 ^ 0x5c);
    outer_.update(k.span());
}

void HmacSha256::finish(std::span<std::uint8_t, 32> out) noexcept {
    SecretArray<kSha256DigestSize> inner_digest;
    inner_.finish(inner_digest.span());
    outer_.update(inner_digest.span());
    outer_.finish(out);
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 32> out) noexcept {
    {
        HmacSha256 mac(key);
        mac.update(data);
        mac.finish(out);
    }
    wipe_stack_below<kCompressStackSpill>();
}

void hkdf_sha256_extract(std::span<const std::uint8_t> salt, ByteParts ikm, std::span<std::uint8_t, 32> prk) noexcept {
    {
        HmacSha256 mac(salt);
        for (std::span<const std::uint8_t> part : ikm) mac.update(part);
        mac.finish(prk);
    }
    wipe_stack_below<kCompressStackSpill>();
}

void hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 32> prk) noexcept {
    hkdf_sha256_extract(salt, ByteParts(&ikm, 1), prk);
}

Status hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, ByteParts info, std::span<std::uint8_t> okm) noexcept {
    if (okm.size() > kHkdfSha256MaxLength) {
        return invalid_parameter("HKDF-SHA-256 output is limited to 8160 bytes");
    }
    // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty; OKM = T(1) || T(2) ...
    const HmacSha256 keyed(prk);
    SecretArray<kSha256DigestSize> t;
    for (std::size_t done = 0, i = 1; done < okm.size(); ++i) {
        HmacSha256 mac = keyed;
        if (i > 1) mac.update(t.span());
        for (std::span<const std::uint8_t> part : info) mac.update(part);
        const std::uint8_t counter = static_cast<std::uint8_t>(i);
        mac.update(std::span<const std::uint8_t>(&counter, 1));
        mac.finish(t.span());
        const std::size_t take = std::min(kSha256DigestSize, okm.size() - done);
        copy_bytes(okm.subspan(done), t.span().first(take));
        done += take;
    }
    wipe_stack_below<kCompressStackSpill>();
    return Ok{};
}

Status hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                          std::span<std::uint8_t> okm) noexcept {
    return hkdf_sha256_expand(prk, ByteParts(&info, 1), okm);
}

Status hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> okm) noexcept {
    if (okm.size() > kHkdfSha256MaxLength) {
        return invalid_parameter("HKDF-SHA-256 output is limited to 8160 bytes");
    }
    SecretArray<kSha256DigestSize> prk;
    hkdf_sha256_extract(salt, ikm, prk.span());
    return hkdf_sha256_expand(prk.span(), info, okm);
}

}  // namespace korvix
