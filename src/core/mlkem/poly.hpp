// Polynomials of R_q = Z_q[X] / (X^256 + 1) and vectors of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mlkem/field.hpp"

namespace korvix::mlkem {

// 256 canonical coefficients (coefficient i belongs to X^i in normal form).
// The same storage holds the NTT form; which form is known from the algorithm.
struct alignas(64) Polynomial {
    std::array<FieldElement, kN> c{};
};
static_assert(sizeof(Polynomial) == 512);

// A vector of K polynomials (K = k of the parameter set); zero-initialised.
template <std::size_t K>
using PolyVec = std::array<Polynomial, K>;

// Coefficient-wise field_add / field_sub; out may alias f or g.
inline void poly_add(const Polynomial& f, const Polynomial& g, Polynomial& out) noexcept {
    for (std::size_t i = 0; i < kN; ++i) out.c[i] = field_add(f.c[i], g.c[i]);
}
inline void poly_sub(const Polynomial& f, const Polynomial& g, Polynomial& out) noexcept {
    for (std::size_t i = 0; i < kN; ++i) out.c[i] = field_sub(f.c[i], g.c[i]);
}

}  // namespace korvix::mlkem
