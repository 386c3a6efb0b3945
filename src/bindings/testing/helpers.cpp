#include "bindings/testing/helpers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/mlkem/ntt.hpp"
#include "core/mlkem/sampling.hpp"

namespace korvix::testing {
namespace {

// SHAKE256 over the concatenation of the pieces.
void shake256_pieces(std::initializer_list<std::span<const std::uint8_t>> pieces,
                     std::span<std::uint8_t> out) noexcept {
    KeccakState s;
    for (const auto piece : pieces) sponge_absorb(s, kShake256Rate, piece);
    sponge_finalize(s, kShake256Rate, kShakeDomainByte);
    sponge_squeeze(s, kShake256Rate, out);
}

}  // namespace

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept { shake256_pieces({in}, out); }

// Whole blocks go straight to the outputs; a final partial block through a buffer.
void shake256_x4(const SpansIn<4>& in, const SpansOut<4>& out) noexcept {
    ShakeX4 x(kShake256Rate, in);
    const std::size_t n = out[0].size();
    const std::size_t whole = n - n % kShake256Rate;
    if (whole > 0)
        x.squeeze_blocks({out[0].first(whole), out[1].first(whole), out[2].first(whole), out[3].first(whole)});
    if (whole == n) return;
    std::array<std::array<std::uint8_t, kShake256Rate>, 4> last;
    x.squeeze_blocks({last[0], last[1], last[2], last[3]});
    for (std::size_t w = 0; w < 4; ++w) std::memcpy(out[w].data() + whole, last[w].data(), n - whole);
}

void hash_j(std::span<const std::uint8_t, 32> z, std::span<const std::uint8_t> c,
            std::span<std::uint8_t, 32> out) noexcept {
    shake256_pieces({z, c}, out);
}

void prf(std::span<const std::uint8_t, 32> s, std::uint8_t b, std::span<std::uint8_t> out) noexcept {
    const std::array<std::uint8_t, 1> n{b};
    shake256_pieces({s, n}, out);
}

void XofReader::absorb(std::span<const std::uint8_t> data) noexcept { sponge_absorb(state_, kRate, data); }

void XofReader::finalize() noexcept {
    sponge_finalize(state_, kRate, kShakeDomainByte);
    opos_ = 0;
}

void XofReader::read(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        if (opos_ == 0) keccak_f1600(state_.lanes);
        const std::size_t take = std::min(out.size(), kRate - opos_);
        keccak_extract_bytes(state_.lanes, opos_, out.first(take));
        out = out.subspan(take);
        opos_ = (opos_ + take) % kRate;
    }
}

void XofReader::read_block(std::span<std::uint8_t, kRate> out) noexcept {
    if (opos_ != 0) return read(out);
    keccak_f1600(state_.lanes);
    keccak_extract_bytes(state_.lanes, 0, out);
}

void sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                mlkem::Polynomial& out) noexcept {
    XofReader xof;
    const std::array<std::uint8_t, 2> idx{j, i};
    xof.absorb(rho);
    xof.absorb(idx);
    xof.finalize();
    std::array<std::uint8_t, kShake128Rate> block;
    std::array<std::uint16_t, kN - 1 + 2 * kShake128Rate / 3 + mlkem::kRejectionSlack> coeffs;
    std::size_t count = 0;
    while (count < kN) {
        xof.read_block(block);
        count = mlkem::rej_uniform(coeffs, count, block);
    }
    std::copy_n(coeffs.begin(), kN, out.c.begin());
}

void sample_poly_cbd(std::span<const std::uint8_t, 32> seed, std::uint8_t n, std::uint8_t eta,
                     mlkem::Polynomial& out) noexcept {
    const mlkem::NoiseJob job{&out, n, eta};
    mlkem::sample_poly_cbd_batch(seed, std::span(&job, 1));
}

void multiply_ntts(const mlkem::Polynomial& f, const mlkem::Polynomial& g, mlkem::Polynomial& out) noexcept {
    mlkem::NttAccumulator acc{};
    mlkem::basemul_accumulate(f, g, acc);
    mlkem::accumulator_reduce(acc, out);
}

}  // namespace korvix::testing
