// Bit packing (FIPS 203 ByteEncode_d / ByteDecode_d, Algorithms 5 and 6) and
// compression (Compress_d / Decompress_d, section 4.2.1).
//
// A packed polynomial of width d is 32*d bytes; bit j of coefficient i is bit
// number i*d + j, bit b being bit (b mod 8) of byte b / 8 (LSB first).
//
// The widths the parameter sets use (compression at d = 4, 5, 10, 11, the
// message, 12-bit packing) run on the arithmetic backend chosen at run time
// (arith.hpp); all backends give identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// Compress_d(x) = round(2^d * x / q) mod 2^d = floor((x * 2^d + 1664) / q) mod 2^d
// for canonical x, 1 <= d <= 11. The division is a multiply by the reciprocal
// 0x3AFB7681 with the add-and-shift correction (exact for every n < 2^32).
constexpr std::uint16_t compress(FieldElement x, unsigned d) noexcept {
    const std::uint32_t n = (std::uint32_t{x} << d) + 1664u;
    const auto t = static_cast<std::uint32_t>((std::uint64_t{n} * 989558401u) >> 32);
    const std::uint32_t quotient = (t + ((n - t) >> 1)) >> 11;
    return static_cast<std::uint16_t>(quotient & ((1u << d) - 1));
}

// Decompress_d(y) = round(q * y / 2^d) = (y * q + 2^(d-1)) >> d, canonical,
// for 0 <= y < 2^d, 1 <= d <= 11.
constexpr FieldElement decompress(std::uint16_t y, unsigned d) noexcept {
    return static_cast<FieldElement>((std::uint32_t{y} * kQ32 + (1u << (d - 1))) >> d);
}

// ByteEncode_d of the low d bits of every coefficient; out.size() == 32*d,
// 1 <= d <= 12.
void byte_encode(const Polynomial& f, unsigned d, std::span<std::uint8_t> out) noexcept;

// ByteDecode_d; in.size() == 32*d. For d = 12 a field of 3329..4095 is reduced
// (one branch-free subtraction); nothing is rejected.
void byte_decode(std::span<const std::uint8_t> in, unsigned d, Polynomial& f) noexcept;

// 384 bytes per polynomial, concatenated; out.size() == 384 * v.size().
void byte_encode_vec12(std::span<const Polynomial> v, std::span<std::uint8_t> out) noexcept;
// Fills v.size() polynomials from the first 384 * v.size() bytes of `in`.
void byte_decode_vec12(std::span<const std::uint8_t> in, std::span<Polynomial> v) noexcept;

// ByteEncode_d(Compress_d(f)) and Decompress_d(ByteDecode_d(in)), 1 <= d <= 11.
void compress_encode(const Polynomial& f, unsigned d, std::span<std::uint8_t> out) noexcept;
void decode_decompress(std::span<const std::uint8_t> in, unsigned d, Polynomial& f) noexcept;

// The message polynomial Decompress_1(ByteDecode_1(m)): 1665 for a set bit,
// 0 for a clear one (branch-free: m is secret).
void poly_from_message(std::span<const std::uint8_t, 32> m, Polynomial& f) noexcept;
// ByteEncode_1(Compress_1(f)).
void poly_to_message(const Polynomial& f, std::span<std::uint8_t, 32> m) noexcept;

}  // namespace korvix::mlkem
