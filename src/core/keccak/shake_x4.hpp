// Four SHAKE computations at once on the four-way permutation: the same
// rate, equal input lengths and equal output lengths, as ML-KEM needs for its
// matrix entries (SHAKE128) and its noise (SHAKE256 as PRF).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "keccak/keccak_x4.hpp"

namespace korvix {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

using SpansIn4 = std::array<std::span<const std::uint8_t>, 4>;
using SpansOut4 = std::array<std::span<std::uint8_t>, 4>;

// Four SHAKE streams with rate kShake128Rate or kShake256Rate. The state is
// wiped when the object goes away (the inputs may be secret seeds), and so
// is the stack the vector permutations spilled to.
class ShakeX4 {
public:
    // Absorbs in[w] into stream w and pads; all four inputs have one length.
    ShakeX4(std::size_t rate, const SpansIn4& in) noexcept;
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;
    ~ShakeX4();

    std::size_t rate() const noexcept { return rate_; }

    // The next out[w].size() / rate whole blocks of each stream; the four
    // sizes are equal multiples of the rate.
    void squeeze_blocks(const SpansOut4& out) noexcept;

private:
    KeccakX4 s_{};
    std::size_t rate_;
};

// SHAKE256 of four equal-length inputs, out[w].size() bytes each (equal sizes).
void shake256_x4(const SpansIn4& in, const SpansOut4& out) noexcept;

}  // namespace korvix
