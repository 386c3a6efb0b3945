// SHAKE128/256 (FIPS 202, section 6.2) over four or eight interleaved sponges.
#include "keccak/shake_multi.hpp"

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak.hpp"

namespace korvix {
namespace {

// XOR bytes [0, n) of `p` into the byte view of state w (n < 200).
template <std::size_t W>
void xor_into(KeccakMulti<W>& s, std::size_t w, const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) s.lanes[i / 8][w] ^= load_le64(p + i);
    for (; i < n; ++i) s.lanes[i / 8][w] ^= std::uint64_t{p[i]} << (8 * (i % 8));
}

inline void permute(KeccakX4& s, unsigned active) noexcept { keccak_f1600_x4(s, active); }
inline void permute(KeccakX8& s, unsigned active) noexcept { keccak_f1600_x8(s, active); }

}  // namespace

// The rate (136 or 168) is a whole number of lanes, so absorbing and
// squeezing move whole lanes except for the input's final partial lane.
template <std::size_t W>
ShakeMulti<W>::ShakeMulti(std::size_t rate, const SpansIn<W>& in) noexcept : rate_(rate) {
    const std::size_t n = in[0].size();
    std::size_t at = 0;
    for (; n - at >= rate; at += rate) {
        for (std::size_t w = 0; w < W; ++w) xor_into(s_, w, in[w].data() + at, rate);
        permute(s_, (1u << W) - 1);
    }
    const std::size_t tail = n - at;
    for (std::size_t w = 0; w < W; ++w) {
        xor_into(s_, w, in[w].data() + at, tail);
        s_.lanes[tail / 8][w] ^= std::uint64_t{kShakeDomainByte} << (8 * (tail % 8));
        s_.lanes[(rate - 1) / 8][w] ^= std::uint64_t{0x80} << (8 * ((rate - 1) % 8));
    }
}

template <std::size_t W>
ShakeMulti<W>::~ShakeMulti() {
    secure_wipe(&s_, sizeof s_);
    wipe_stack_below<kKeccakStackSpill>();
}

template <std::size_t W>
void ShakeMulti<W>::squeeze_blocks(const SpansOut<W>& out, unsigned active) noexcept {
    for (std::size_t at = 0; at < out[0].size(); at += rate_) {
        permute(s_, active);
        SpansOut<W> block;
        for (std::size_t w = 0; w < W; ++w) block[w] = out[w].subspan(at, rate_);
        keccak_extract_words(s_, rate_ / 8, block);
    }
}

template class ShakeMulti<4>;
template class ShakeMulti<8>;

}  // namespace korvix
