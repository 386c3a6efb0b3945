// The key derivation of chunked encryption (c2sp.org/chunked-encryption, "Key
// derivation"): from an input key of the AEAD's key length, a 24-byte salt
// and a context,
//   key || base nonce || commitment = HKDF-Expand-SHA-512(prk = input key,
//       info = "c2sp.org/chunked-encryption@v1+" || aead || 0x00 || salt || context)
// with aead the IANA AEAD registry name (AEAD_AES_128_GCM, AEAD_AES_256_GCM).
// A message starts with salt || commitment (56 bytes); its reader checks the
// commitment, in constant time, before it opens any chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "chunked/chunked.hpp"

namespace korvix::chunked {

inline constexpr std::size_t kSaltSize = 24;
inline constexpr std::size_t kCommitmentSize = 32;
inline constexpr std::size_t kHeaderSize = kSaltSize + kCommitmentSize;

// Writes salt || commitment into `header` for a new message under `salt`
// (which must never repeat for an input key: callers draw it at random) and
// returns the message's key. The derived secrets are wiped on every path.
template <std::size_t KeyBytes>
[[nodiscard]] Result<ChunkKey<KeyBytes>> start_sealing(std::span<const std::uint8_t, KeyBytes> input_key,
                                                       std::span<const std::uint8_t, kSaltSize> salt,
                                                       std::span<const std::uint8_t> context,
                                                       std::span<std::uint8_t, kHeaderSize> header) noexcept;

// The key of the message that starts with `header`, or a Decryption error
// when its commitment is not the one the input key, salt and context give.
template <std::size_t KeyBytes>
[[nodiscard]] Result<ChunkKey<KeyBytes>> start_opening(std::span<const std::uint8_t, KeyBytes> input_key,
                                                       std::span<const std::uint8_t, kHeaderSize> header,
                                                       std::span<const std::uint8_t> context) noexcept;

}  // namespace korvix::chunked
