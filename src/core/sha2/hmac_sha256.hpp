// HMAC-SHA-256 (RFC 2104, FIPS 198-1) and HKDF-SHA-256 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sha2/hmac.hpp"
#include "sha2/sha256.hpp"

namespace korvix {

// Incremental HMAC-SHA-256: keyed once, update() any number of times, then
// finish() once. Copyable, so a keyed state can serve several messages.
using HmacSha256 = sha2_detail::Hmac<Sha256, kSha256BlockSize, kSha256DigestSize>;

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 32> out) noexcept;

inline constexpr std::size_t kHkdfSha256MaxLength = 255 * kSha256DigestSize;

// RFC 5869 section 2.2: PRK = HMAC(salt, IKM); an empty salt stands for 32
// zero bytes, which HMAC pads to the same key.
void hkdf_sha256_extract(std::span<const std::uint8_t> salt, ByteParts ikm, std::span<std::uint8_t, 32> prk) noexcept;
void hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 32> prk) noexcept;

// RFC 5869 section 2.3: fills okm (at most 255 * 32 bytes, else
// InvalidParameter and okm untouched) from PRK and the info pieces.
[[nodiscard]] Status hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, ByteParts info,
                                        std::span<std::uint8_t> okm) noexcept;
[[nodiscard]] Status hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                                        std::span<std::uint8_t> okm) noexcept;

// Extract then expand.
[[nodiscard]] Status hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info, std::span<std::uint8_t> okm) noexcept;

}  // namespace korvix
