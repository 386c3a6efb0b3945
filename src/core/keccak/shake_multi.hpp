// Four or eight SHAKE computations at once on the multi-way permutation: the
// same rate, equal input lengths and equal output lengths, as ML-KEM needs
// for its matrix entries (SHAKE128) and its noise (SHAKE256 as PRF).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "keccak/keccak_multi.hpp"

namespace korvix {

template <std::size_t W>
using SpansIn = std::array<std::span<const std::uint8_t>, W>;
template <std::size_t W>
using SpansOut = std::array<std::span<std::uint8_t>, W>;

// W SHAKE streams (W = 4 or 8) with rate kShake128Rate or kShake256Rate. The
// state is wiped when the object goes away (the inputs may be secret seeds),
// and so is the stack the vector permutations spilled to.
template <std::size_t W>
class ShakeMulti {
public:
    // Absorbs in[w] into stream w and pads; all W inputs have one length.
    ShakeMulti(std::size_t rate, const SpansIn<W>& in) noexcept;
    ShakeMulti(const ShakeMulti&) = delete;
    ShakeMulti& operator=(const ShakeMulti&) = delete;
    ~ShakeMulti();

    std::size_t rate() const noexcept { return rate_; }

    // The next out[w].size() / rate whole blocks of each stream; the W
    // sizes are equal multiples of the rate. Streams whose bit in `active`
    // is clear are spare (see keccak_f1600_x4): their output is unspecified
    // from then on.
    void squeeze_blocks(const SpansOut<W>& out, unsigned active = (1u << W) - 1) noexcept;

private:
    KeccakMulti<W> s_{};
    std::size_t rate_;
};
using ShakeX4 = ShakeMulti<4>;
using ShakeX8 = ShakeMulti<8>;

}  // namespace korvix
