// Bitsliced AES (FIPS 197) for the portable AES-GCM backend: constant time
// on any CPU. The S-box is computed as inversion in GF(2^8) plus the affine
// map, never looked up; no branch and no memory index depends on the key or
// the data. Eight blocks at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aead/gcm_backends.hpp"

namespace korvix::aead::detail {

inline constexpr std::size_t kAesPortableBlocks = 8;  // blocks per aes_portable_encrypt8

// FIPS 197 5.2: ks.round_keys from the key (16 or 32 bytes), and
// ks.sliced_keys, the same keys in the bitsliced form the cipher reads.
template <std::size_t KeyBytes>
void aes_portable_key_schedule(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept;

// AES Cipher (FIPS 197 5.1) with Nr rounds (14: AES-256, 10: AES-128) on
// kAesPortableBlocks blocks in place, with the keys of aes_portable_key_schedule.
template <unsigned Nr>
void aes_portable_encrypt8(const GcmKeySchedule& ks, std::uint8_t* blocks) noexcept;

}  // namespace korvix::aead::detail
