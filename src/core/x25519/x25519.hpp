// X25519 (RFC 7748 section 5): Diffie-Hellman on Curve25519 by u-coordinate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace korvix::x25519 {

inline constexpr std::size_t kX25519KeySize = 32;

using X25519Scalar = std::span<const std::uint8_t, 32>;
using X25519Point = std::span<const std::uint8_t, 32>;
using X25519Out = std::span<std::uint8_t, 32>;

// X25519(k, u) exactly as RFC 7748 section 5 defines it: k is clamped, the
// top bit of u is ignored, u >= p is taken modulo p; no check of the result
// (X-Wing uses it this way). Constant time in k and u.
void scalarmult(X25519Scalar k, X25519Point u, X25519Out out) noexcept;

// X25519(k, u) with the check of RFC 7748 section 6.1 (and RFC 9180's
// DHKEM): an all-zero result, which a low-order u gives, is InvalidParameter
// (out is then all zero). Only that verdict leaves the constant-time code.
[[nodiscard]] Status dh(X25519Scalar k, X25519Point u, X25519Out out) noexcept;

// X25519(k, 9), the public key of private key k, by a fixed-base comb over
// the birationally equivalent Edwards curve (several times faster than the
// ladder). Never all zero.
void scalarmult_base(X25519Scalar k, X25519Out out) noexcept;

// A new key pair: 32 bytes from the OS generator and their public key.
[[nodiscard]] Status generate(std::span<std::uint8_t, 32> private_key, std::span<std::uint8_t, 32> public_key) noexcept;

// Ladder backends, chosen through the one dispatch shape (base/dispatch.hpp,
// primitive "x25519") in this order: Ifma (AVX-512 IFMA, four field
// elements a step side by side, ladder_ifma.cpp), Mulx (BMI2 + ADX, four
// 64-bit limbs, ladder_mulx.cpp), Portable (five 51-bit limbs,
// ladder_portable.cpp). The test module forces each.
enum class X25519Backend : std::uint8_t { Portable = 0, Ifma = 1, Mulx = 2 };
bool backend_available(X25519Backend b) noexcept;
// scalarmult on a named backend (tests, fuzzing); portable if the
// build has none of that name. The caller checks availability first.
void scalarmult_with(X25519Backend b, X25519Scalar k, X25519Point u, X25519Out out) noexcept;

}  // namespace korvix::x25519
