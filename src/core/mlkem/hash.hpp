// The hash functions FIPS 203 names (section 4.1) that the engine computes
// on their own. H and J run in a lane beside the matrix (sampling.hpp),
// PRF four or eight at a time (sample_poly_cbd_batch).
#pragma once

#include <cstdint>
#include <span>

namespace korvix {

// G(c) = SHA3-512(c), split into its first and last 32 bytes.
void hash_g(std::span<const std::uint8_t> c, std::span<std::uint8_t, 32> first,
            std::span<std::uint8_t, 32> second) noexcept;

}  // namespace korvix
