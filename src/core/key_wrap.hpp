// Password-wrapped secret keys. The wrapping key comes from HKDF (RFC 5869)
// over HMAC-SHA3-256 (RFC 2104 with SHA3-256, FIPS 202); the secret key is
// sealed with AES-256-GCM (SP 800-38D) with empty associated data.
//
// Wrapped blob, 50 + n bytes (n = the level's secret key size):
//   offset  0  4 bytes  magic "KXPK"
//   offset  4  1 byte   version, 1
//   offset  5  1 byte   level position (0, 1, 2 for ML-KEM-512/768/1024)
//   offset  6 16 bytes  salt (HKDF salt)
//   offset 22 12 bytes  AES-GCM nonce
//   offset 34  n bytes  ciphertext of the secret key
//   offset 34+n 16 bytes AES-GCM tag
// The header is bound without associated data: magic and version are compared,
// the salt enters the key, and the level is confirmed by the decrypted length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/secure.hpp"
#include "mlkem/params.hpp"

namespace korvix {

inline constexpr std::size_t kWrapSaltSize = 16;
inline constexpr std::size_t kWrapNonceSize = 12;
inline constexpr std::size_t kWrapTagSize = 16;
// magic, version, level, salt, nonce: everything before the ciphertext.
inline constexpr std::size_t kWrapHeaderSize = 4 + 1 + 1 + kWrapSaltSize + kWrapNonceSize;
// The smallest blob the reader will try to open: a header and a tag.
inline constexpr std::size_t kWrapMinBlobSize = kWrapHeaderSize + kWrapTagSize;
static_assert(kWrapHeaderSize == 34 && kWrapMinBlobSize == 50);

inline constexpr std::uint8_t kWrapVersion = 1;

inline constexpr const char* kMsgWrapSecretKeySize = "secret key size does not match the specified security level";
inline constexpr const char* kMsgWrapSealFailed = "AES-GCM encrypt failed";
inline constexpr const char* kMsgWrapTooShort = "wrapped blob is too short to contain a valid header";
inline constexpr const char* kMsgWrapBadMagic = "invalid magic bytes in wrapped blob";
inline constexpr const char* kMsgWrapBadVersion = "unsupported wrapped blob version";
inline constexpr const char* kMsgWrapBadLevel = "unknown level_id in wrapped blob";

// HMAC-SHA3-256 (RFC 2104; block size 136 bytes, the SHA3-256 rate). Keys of up
// to 136 bytes are used as they are; a longer key is first replaced by its
// SHA3-256 digest, as RFC 2104 prescribes. The zero-padded key block and both
// pad blocks are wiped before returning.
void hmac_sha3_256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                   std::span<std::uint8_t, 32> out) noexcept;

// HKDF-SHA3-256 (RFC 5869) with salt = `salt`, IKM = the password, info =
// "korvix-key-wrap-v1", L = 32 (one expand block). Wipes the PRK and the
// info || 0x01 buffer.
void derive_wrap_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kWrapSaltSize> salt,
                     std::span<std::uint8_t, 32> out) noexcept;

// 50 + secret_key_size(level): 1682, 2450 or 3218 bytes.
[[nodiscard]] std::size_t wrapped_blob_size(SecurityLevel level) noexcept;

// Seals the secret key under a key derived from password and salt. The caller
// draws salt and nonce. Errors: InvalidParameter when the key's length is not
// that of `level` (nothing is derived then); KeySerialization if sealing fails.
[[nodiscard]] Result<std::vector<std::uint8_t>> wrap_secret_key(
    std::span<const std::uint8_t> secret_key, SecurityLevel level, std::span<const std::uint8_t> password,
    std::span<const std::uint8_t, kWrapSaltSize> salt, std::span<const std::uint8_t, kWrapNonceSize> nonce) noexcept;

struct UnwrappedKey {
    SecretBytes secret_key;
    SecurityLevel level;
};

// Opens a wrapped blob. Checks, in this order: length >= 50, magic, version,
// level position <= 2 (KeySerialization for each); then the tag (Decryption:
// a wrong password and a damaged blob are indistinguishable); then the
// decrypted length against the level (Decryption).
[[nodiscard]] Result<UnwrappedKey> unwrap_secret_key(std::span<const std::uint8_t> blob,
                                                     std::span<const std::uint8_t> password) noexcept;

}  // namespace korvix
