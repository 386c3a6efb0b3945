// HMAC-SHA-256 (RFC 2104) and HKDF-SHA-256 (RFC 5869) on the shared HMAC and
// expand of hmac.hpp.
#include "sha2/hmac_sha256.hpp"

namespace korvix {

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 32> out) noexcept {
    sha2_detail::mac_parts<HmacSha256, kSha256DigestSize>(key, ByteParts(&data, 1), out);
}

void hkdf_sha256_extract(std::span<const std::uint8_t> salt, ByteParts ikm, std::span<std::uint8_t, 32> prk) noexcept {
    sha2_detail::mac_parts<HmacSha256, kSha256DigestSize>(salt, ikm, prk);
}

void hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 32> prk) noexcept {
    hkdf_sha256_extract(salt, ByteParts(&ikm, 1), prk);
}

Status hkdf_sha256_expand(std::span<const std::uint8_t, 32> prk, ByteParts info, std::span<std::uint8_t> okm) noexcept {
    if (okm.size() > kHkdfSha256MaxLength) {
        return invalid_parameter("HKDF-SHA-256 output is limited to 8160 bytes");
    }
    sha2_detail::hkdf_expand<HmacSha256, kSha256DigestSize>(prk, info, okm);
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
