// Fixed material the targets share: one ML-KEM key pair per level, made once
// from constant seeds (so every run and every replay sees the same keys), and
// the mapping from an input byte to a level.
#pragma once

#include <array>
#include <cstdint>

#include "harness.hpp"
#include "mlkem/kem.hpp"
#include "mlkem/params.hpp"

namespace korvix::fuzz {

inline SecurityLevel level_from_byte(std::uint8_t b) noexcept { return static_cast<SecurityLevel>(b % 3); }

// keygen_internal(d = 32 x 0x01, z = 32 x 0x02) at each level.
inline const KeyPairBytes& fixed_key_pair(SecurityLevel level) noexcept {
    static const std::array<KeyPairBytes, 3> pairs = [] {
        std::array<std::uint8_t, 32> d, z;
        d.fill(0x01);
        z.fill(0x02);
        return std::array<KeyPairBytes, 3>{keygen_internal(d, z, SecurityLevel::MlKem512),
                                           keygen_internal(d, z, SecurityLevel::MlKem768),
                                           keygen_internal(d, z, SecurityLevel::MlKem1024)};
    }();
    return pairs[level_index(level)];
}

// One byte position of `buf` (chosen by `pos`) XORed with `mask`; a zero mask
// or an empty buffer leaves it unchanged. True if a byte changed.
inline bool flip(std::span<std::uint8_t> buf, std::uint16_t pos, std::uint8_t mask) noexcept {
    if (mask == 0 || buf.empty()) return false;
    buf[pos % buf.size()] ^= mask;
    return true;
}

}  // namespace korvix::fuzz
