// The iota round constants of Keccak-f[1600] (FIPS 202, section 3.2.5),
// computed at compile time and shared by every backend.
#pragma once

#include <array>
#include <cstdint>

namespace korvix {
namespace keccak_detail {

// FIPS 202 Algorithm 5, rc(t): one output bit of the degree-8 LFSR
// x^8 + x^6 + x^5 + x^4 + 1, stepped t times from the state 1.
constexpr bool lfsr_rc(unsigned t) noexcept {
    unsigned r = 1;
    for (unsigned i = 0; i < t % 255; ++i) {
        r <<= 1;
        if (r & 0x100u) r ^= 0x171u;  // fold bit 8 into bits 0, 4, 5, 6 and clear it
    }
    return (r & 1u) != 0;
}

// FIPS 202 Algorithm 6: the iota constant of round ir has bit 2^j - 1 equal
// to rc(j + 7 * ir) for j = 0..6.
constexpr std::array<std::uint64_t, 24> make_round_constants() noexcept {
    std::array<std::uint64_t, 24> rc{};
    for (unsigned ir = 0; ir < 24; ++ir) {
        for (unsigned j = 0; j < 7; ++j) {
            if (lfsr_rc(j + 7 * ir)) rc[ir] |= std::uint64_t{1} << ((1u << j) - 1);
        }
    }
    return rc;
}

inline constexpr std::array<std::uint64_t, 24> kRoundConstants = make_round_constants();
static_assert(kRoundConstants[0] == 0x0000000000000001ull);
static_assert(kRoundConstants[1] == 0x0000000000008082ull);
static_assert(kRoundConstants[12] == 0x000000008000808Bull);
static_assert(kRoundConstants[23] == 0x8000000080008008ull);

}  // namespace keccak_detail

using keccak_detail::kRoundConstants;

}  // namespace korvix
