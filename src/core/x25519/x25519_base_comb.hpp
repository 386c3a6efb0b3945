// The fixed-base comb (base_comb.cpp). Internal to x25519/.
#pragma once

#include <cstdint>
#include <span>

namespace korvix::x25519::detail {

// X25519(k, 9) for a clamped k: the u-coordinate of [k] B, canonical.
void base_comb(std::span<const std::uint8_t, 32> clamped_k, std::span<std::uint8_t, 32> out) noexcept;

}  // namespace korvix::x25519::detail
