// HMAC-SHA-512 (RFC 2104) and HKDF-SHA-512 (RFC 5869) on the shared HMAC and
// expand of hmac.hpp.
#include "sha2/hmac_sha512.hpp"

namespace korvix {

namespace {

constexpr const char* kTooLong = "HKDF-SHA-512 output is limited to 16320 bytes";
static_assert(kHkdfSha512MaxLength == 16320);

}  // namespace

void hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 64> out) noexcept {
    sha2_detail::mac_parts<HmacSha512, kSha512DigestSize>(key, ByteParts(&data, 1), out);
}

void hkdf_sha512_extract(std::span<const std::uint8_t> salt, ByteParts ikm, std::span<std::uint8_t, 64> prk) noexcept {
    sha2_detail::mac_parts<HmacSha512, kSha512DigestSize>(salt, ikm, prk);
}

void hkdf_sha512_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 64> prk) noexcept {
    hkdf_sha512_extract(salt, ByteParts(&ikm, 1), prk);
}

Status hkdf_sha512_expand(std::span<const std::uint8_t> prk, ByteParts info, std::span<std::uint8_t> okm) noexcept {
    if (okm.size() > kHkdfSha512MaxLength) return invalid_parameter(kTooLong);
    sha2_detail::hkdf_expand<HmacSha512, kSha512DigestSize>(prk, info, okm);
    return Ok{};
}

Status hkdf_sha512_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                          std::span<std::uint8_t> okm) noexcept {
    return hkdf_sha512_expand(prk, ByteParts(&info, 1), okm);
}

Status hkdf_sha512(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> okm) noexcept {
    if (okm.size() > kHkdfSha512MaxLength) return invalid_parameter(kTooLong);
    SecretArray<kSha512DigestSize> prk;
    hkdf_sha512_extract(salt, ikm, prk.span());
    return hkdf_sha512_expand(prk.span(), info, okm);
}

}  // namespace korvix
