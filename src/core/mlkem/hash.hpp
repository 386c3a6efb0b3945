// The hash functions FIPS 203 names (section 4.1), with the input layouts
// the engine uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

// H(s) = SHA3-256(s).
void hash_h(std::span<const std::uint8_t> s, std::span<std::uint8_t, 32> out) noexcept;

// G(c) = SHA3-512(c), split into its first and last 32 bytes.
void hash_g(std::span<const std::uint8_t> c, std::span<std::uint8_t, 32> first,
            std::span<std::uint8_t, 32> second) noexcept;

// J(z || c) = SHAKE256(z || c, 32): the implicit-rejection key.
void hash_j(std::span<const std::uint8_t, 32> z, std::span<const std::uint8_t> c,
            std::span<std::uint8_t, 32> out) noexcept;

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta); out.size() is 64 * eta.
void prf(std::span<const std::uint8_t, 32> s, std::uint8_t b, std::span<std::uint8_t> out) noexcept;

}  // namespace korvix
