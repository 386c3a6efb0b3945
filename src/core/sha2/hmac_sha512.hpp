// HMAC-SHA-512 (RFC 2104, FIPS 198-1) and HKDF-SHA-512 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "sha2/hmac.hpp"
#include "sha2/sha512.hpp"

namespace korvix {

// Incremental HMAC-SHA-512: keyed once, update() any number of times, then
// finish() once. Copyable, so a keyed state can serve several messages.
using HmacSha512 = sha2_detail::Hmac<Sha512, kSha512BlockSize, kSha512DigestSize>;

void hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 64> out) noexcept;

inline constexpr std::size_t kHkdfSha512MaxLength = 255 * kSha512DigestSize;

// RFC 5869 section 2.2: PRK = HMAC(salt, IKM); an empty salt stands for 64
// zero bytes, which HMAC pads to the same key.
void hkdf_sha512_extract(std::span<const std::uint8_t> salt, ByteParts ikm, std::span<std::uint8_t, 64> prk) noexcept;
void hkdf_sha512_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 64> prk) noexcept;

// RFC 5869 section 2.3 with a PRK of any length (HMAC keys of any length; the
// C2SP chunked encryption scheme expands straight from a 16- or 32-byte input
// key): fills okm (at most 255 * 64 bytes, else InvalidParameter and okm
// untouched) from PRK and the info pieces.
[[nodiscard]] Status hkdf_sha512_expand(std::span<const std::uint8_t> prk, ByteParts info,
                                        std::span<std::uint8_t> okm) noexcept;
[[nodiscard]] Status hkdf_sha512_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                        std::span<std::uint8_t> okm) noexcept;

// Extract then expand.
[[nodiscard]] Status hkdf_sha512(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                 std::span<const std::uint8_t> info, std::span<std::uint8_t> okm) noexcept;

}  // namespace korvix
