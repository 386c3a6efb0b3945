// The centred binomial distribution of FIPS 203 Algorithm 8 (SamplePolyCBD),
// applied to PRF output that the caller has already produced, on the
// arithmetic backend chosen at run time (arith.hpp).
#pragma once

#include <cstdint>
#include <span>

#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// eta = 2: 128 bytes give 256 coefficients in -2..2 (mod q). Branch-free.
void cbd_eta2(std::span<const std::uint8_t, 128> b, Polynomial& f) noexcept;

// eta = 3: 192 bytes give 256 coefficients in -3..3 (mod q). Branch-free.
void cbd_eta3(std::span<const std::uint8_t, 192> b, Polynomial& f) noexcept;

}  // namespace korvix::mlkem
