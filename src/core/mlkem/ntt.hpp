// The number-theoretic transform of FIPS 203 (Algorithms 9 to 12).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// ZETAS[i] = 17^BitRev7(i) mod q (FIPS 203 Appendix A); 17 is a primitive
// 256th root of unity modulo q.
extern const std::array<std::uint16_t, 128> kZetas;

// FIPS 203 Algorithm 9: normal form to NTT form, in place. Canonical in and out.
void ntt(Polynomial& f) noexcept;

// FIPS 203 Algorithm 10: NTT form to normal form, in place (includes the
// final factor 128^-1 = 3303). Canonical in and out.
void ntt_inverse(Polynomial& f) noexcept;

// FIPS 203 Algorithms 11 and 12: the product of two NTT-form polynomials.
// out may alias f or g.
void multiply_ntts(const Polynomial& f, const Polynomial& g, Polynomial& out) noexcept;

// Sum over i < min(a.size(), b.size()) of multiply_ntts(a[i], b[i]).
void inner_product_ntt(std::span<const Polynomial> a, std::span<const Polynomial> b,
                       Polynomial& out) noexcept;

// Unreduced sums of base-case products, one 32-bit word per coefficient,
// for matrix-vector products: start from zero (or a canonical polynomial),
// add up to 128 products, reduce once.
using NttAccumulator = std::array<std::uint32_t, kN>;

void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept;
// acc += the base-case products of f and g (each term below 2q^2).
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept;
// out = acc mod q, canonical.
void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept;

}  // namespace korvix::mlkem
