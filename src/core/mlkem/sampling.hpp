// Sampling from seeds (FIPS 203, section 4.2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// FIPS 203 Algorithm 7, SampleNTT: uniform NTT-form polynomial from
// SHAKE128(rho || j || i) by rejection (rho is public; the loop branches on
// the public stream only).
void sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                Polynomial& out) noexcept;

// The k x k matrix A-hat, row by row: entry (i, j) at index i*k + j is
// sample_ntt(rho, j, i). out.size() == k*k.
void generate_matrix(std::span<const std::uint8_t, 32> rho, std::size_t k,
                     std::span<Polynomial> out) noexcept;

// FIPS 203 Algorithm 8, SamplePolyCBD_eta on PRF_eta(seed, n), for eta 2 or
// 3 (any other value stops the process: the parameter sets never give one).
// Coefficients in -eta..eta, represented modulo q. Branch-free.
void sample_poly_cbd(std::span<const std::uint8_t, 32> seed, std::uint8_t n, std::size_t eta,
                     Polynomial& out) noexcept;

}  // namespace korvix::mlkem
