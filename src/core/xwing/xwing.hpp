// X-Wing (draft-connolly-cfrg-xwing-kem): the hybrid KEM of ML-KEM-768 and
// X25519 with a SHA3-256 combiner. A decapsulation key is a 32-byte seed
// that SHAKE256 expands to ML-KEM-768's d and z and the X25519 secret; an
// encapsulation key is pk_M (1184) || pk_X (32); a ciphertext is
// ct_M (1088) || ct_X (32); the shared secret is
//   SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\").
// Nothing is cached between calls: decapsulation expands the seed each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace korvix::xwing {

inline constexpr std::size_t kSecretKeySize = 32;
inline constexpr std::size_t kPublicKeySize = 1216;
inline constexpr std::size_t kCiphertextSize = 1120;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kEseedSize = 64;  // ML-KEM m (32) || X25519 ephemeral secret (32)

// FIPS 203 section 7.2's modulus check on an ML-KEM encapsulation key of
// public_key.size() = 384k + 32 bytes: every 12-bit field of t-hat is below
// q. Public data only.
bool mlkem_public_key_is_canonical(std::span<const std::uint8_t> public_key) noexcept;

// GenerateKeyPairDerand: the encapsulation key of a 32-byte seed.
void public_key_from_seed(std::span<const std::uint8_t, kSecretKeySize> seed,
                          std::span<std::uint8_t, kPublicKeySize> public_key) noexcept;

// GenerateKeyPair: 32 bytes from the OS generator (Rng error) and their key.
[[nodiscard]] Status generate(std::span<std::uint8_t, kSecretKeySize> seed,
                              std::span<std::uint8_t, kPublicKeySize> public_key) noexcept;

// Encapsulate / EncapsulateDerand. The key must be 1216 bytes with a
// canonical ML-KEM part and an X25519 part not of low order (an all-zero
// X25519 secret, RFC 7748 section 6.1): InvalidParameter otherwise. With an
// empty eseed the 64 bytes come from the OS generator; a non-empty one must
// be 64 bytes.
[[nodiscard]] Status encapsulate(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> eseed,
                                 std::span<std::uint8_t, kCiphertextSize> ciphertext,
                                 std::span<std::uint8_t, kSharedSecretSize> shared_secret) noexcept;

// Decapsulate. Any 1120-byte ciphertext yields a secret (ML-KEM's implicit
// rejection; X25519 unchecked, as the draft has it); another length is
// InvalidParameter.
[[nodiscard]] Status decapsulate(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t, kSecretKeySize> seed,
                                 std::span<std::uint8_t, kSharedSecretSize> shared_secret) noexcept;

}  // namespace korvix::xwing
