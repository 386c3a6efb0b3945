// GHASH (SP 800-38D 6.4) for the portable AES-GCM backend: carry-less
// products from integer multiplications of masked operands, so that no
// branch and no memory index depends on the hash key or the data (no tables).
#pragma once

#include <cstdint>
#include <span>

#include "aead/gcm_backends.hpp"

namespace korvix::aead::detail {

// ks.h_powers[16 - k] = H^k * x^-1 for k = 1..16, from the 16-byte block
// H = AES_K(0^128).
void ghash_portable_set_key(GcmKeySchedule& ks, const std::uint8_t* h_block) noexcept;

// S = GHASH_H(A, zero-padded || C, zero-padded || len(A) || len(C)).
void ghash_portable(const GcmKeySchedule& ks, Bytes aad, Bytes ciphertext, std::span<std::uint8_t, 16> s) noexcept;

}  // namespace korvix::aead::detail
