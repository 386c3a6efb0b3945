// The Transit Package: one-shot hybrid encryption of a payload to an ML-KEM
// public key.
//
//   capsule (768/1088/1568) || nonce (12) || tag (16) || ciphertext (n)
//
// The ML-KEM shared secret is the AES-256-GCM key itself; the nonce is drawn
// from the OS generator after the encapsulation; the associated data is
// empty. No magic, version or level field: the receiver must know the level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aead/aes_gcm.hpp"
#include "base/result.hpp"
#include "mlkem/params.hpp"

namespace korvix::transit {

inline constexpr std::size_t kOverhead = 12 + 16;  // nonce, tag

// capsule_size(level) + 28 + plaintext_len.
std::size_t package_size(SecurityLevel level, std::size_t plaintext_len) noexcept;

// The package size for a plaintext of `plaintext_len` bytes, after the key
// length check encrypt makes first ("encryption key has incorrect
// size"), so that a caller can refuse a wrong key before allocating the package.
[[nodiscard]] Result<std::size_t> encrypt_size(std::size_t public_key_len, SecurityLevel level,
                                               std::size_t plaintext_len) noexcept;

// Encapsulates to `public_key` (draws m), draws the nonce, seals the plaintext
// and writes the package into `package_out`, which must be exactly
// package_size(level, plaintext.size()) bytes. Errors, in order:
// "encryption key has incorrect size"; Rng (for m, then for the nonce); Rng
// for a plaintext over the GCM maximum of 2^36 - 32 bytes. The shared secret
// is wiped on every path.
// `where` tells AES-GCM whether the output is fresh memory or a caller's
// buffer already in place (aead::GcmOutput); it changes no byte.
[[nodiscard]] Status encrypt(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> plaintext,
                             SecurityLevel level, std::span<std::uint8_t> package_out,
                             aead::GcmOutput where = aead::GcmOutput::Cached) noexcept;

// The plaintext length a package of `package_len` bytes implies, or "Encrypted
// package too small for the given security level".
[[nodiscard]] Result<std::size_t> plaintext_size(std::size_t package_len, SecurityLevel level) noexcept;

// plaintext_size, then the secret key length check decrypt
// makes next ("decapsulation key has incorrect size"): both refusals come
// before the caller allocates the plaintext.
[[nodiscard]] Result<std::size_t> decrypt_size(std::size_t package_len, std::size_t secret_key_len,
                                               SecurityLevel level) noexcept;

// Opens a package into `plaintext_out` (exactly plaintext_size(...)
// bytes). Errors, in order: the "too small" message; "decapsulation key has
// incorrect size"; Decryption on any tag mismatch (wrong key, any changed
// byte) or a ciphertext over the GCM maximum, with `plaintext_out` zeroed.
// The shared secret is wiped on every path.
[[nodiscard]] Status decrypt(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                             SecurityLevel level, std::span<std::uint8_t> plaintext_out,
                             aead::GcmOutput where = aead::GcmOutput::Cached) noexcept;

// decrypt for a package in memory another thread may change meanwhile
// (a caller's mutable buffer): the capsule is copied before decapsulation and
// the ciphertext into `plaintext_out` (which must not overlap the package),
// to be opened there, so the tag check and the decryption see the same bytes.
// Same errors; `plaintext_out` holds only zeros after any of them.
[[nodiscard]] Status decrypt_copying(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                                     SecurityLevel level, std::span<std::uint8_t> plaintext_out,
                                     aead::GcmOutput where = aead::GcmOutput::Cached) noexcept;

}  // namespace korvix::transit
