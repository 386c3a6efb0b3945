// The number-theoretic transform of FIPS 203 (Algorithms 9 to 12).
// Each function runs on the arithmetic backend chosen at run time (arith.hpp);
// all backends give identical results.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// FIPS 203 Algorithm 9: normal form to NTT form, in place. Canonical in and out.
void ntt(Polynomial& f) noexcept;

// FIPS 203 Algorithm 10: NTT form to normal form, in place (includes the
// final factor 128^-1 = 3303). Canonical in and out.
void ntt_inverse(Polynomial& f) noexcept;

// FIPS 203 Algorithms 11 and 12: the sum over i < min(a.size(), b.size())
// of the products of the NTT-form polynomials a[i] and b[i].
void inner_product_ntt(std::span<const Polynomial> a, std::span<const Polynomial> b, Polynomial& out) noexcept;

// Sums of base-case products for matrix-vector products, kept as signed
// 16-bit values scaled by 2^-16 (Montgomery form): each product adds less
// than 2q in absolute value per coefficient, so an accumulator takes an
// initial polynomial and up to kMaxAccumulatedProducts products
// (9q < 2^15) before accumulator_reduce.
using NttAccumulator = std::array<std::int16_t, kN>;
inline constexpr std::size_t kMaxAccumulatedProducts = 4;

// acc = f * 2^-16 (so that accumulator_reduce gives f back, plus the products).
void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept;
// acc += the base-case products of f and g (FIPS 203 Algorithm 11), scaled.
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept;
// out = the accumulated sum mod q, canonical.
void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept;

}  // namespace korvix::mlkem
