// Engine-level functions only the test module uses: the textbook forms of
// what the engine computes batched or in a lane (one SHAKE stream, one
// SampleNTT, one noise polynomial, one product), and the scalar reductions
// the test suite checks exhaustively. Built on the engine's public pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/keccak/keccak.hpp"
#include "core/keccak/shake_multi.hpp"
#include "core/mlkem/field.hpp"
#include "core/mlkem/poly.hpp"

namespace korvix::testing {

// SHAKE256 with out.size() bytes of output.
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// SHAKE256 of four equal-length inputs on the four-way sponge, out[w].size()
// bytes each (equal sizes).
void shake256_x4(const SpansIn<4>& in, const SpansOut<4>& out) noexcept;

// J(z || c) = SHAKE256(z || c, 32) (FIPS 203, section 4.1).
void hash_j(std::span<const std::uint8_t, 32> z, std::span<const std::uint8_t> c,
            std::span<std::uint8_t, 32> out) noexcept;

// PRF_eta(s, b) = SHAKE256(s || b, 64 * eta); out.size() is 64 * eta.
void prf(std::span<const std::uint8_t, 32> s, std::uint8_t b, std::span<std::uint8_t> out) noexcept;

// Incremental SHAKE128: absorb() the input pieces, finalize() once, then
// read() the output stream in pieces of any size. Reads of any sizes
// concatenate to the one-shot output.
class XofReader {
public:
    static constexpr std::size_t kRate = kShake128Rate;

    void absorb(std::span<const std::uint8_t> data) noexcept;
    void finalize() noexcept;
    void read(std::span<std::uint8_t> out) noexcept;
    // The next kRate bytes, as read() gives them; right after finalize() or
    // reads of whole blocks, one permutation and one copy of the block.
    void read_block(std::span<std::uint8_t, kRate> out) noexcept;

private:
    KeccakState state_{};
    std::size_t opos_ = 0;  // position in the current output block; 0: a permutation is due
};

// FIPS 203 Algorithm 7, SampleNTT(rho || j || i), one block at a time.
void sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i, mlkem::Polynomial& out) noexcept;

// FIPS 203 Algorithm 8 on PRF_eta(seed, n); eta must be 2 or 3.
void sample_poly_cbd(std::span<const std::uint8_t, 32> seed, std::uint8_t n, std::uint8_t eta,
                     mlkem::Polynomial& out) noexcept;

// FIPS 203 Algorithms 11 and 12: the product of two NTT-form polynomials.
void multiply_ntts(const mlkem::Polynomial& f, const mlkem::Polynomial& g, mlkem::Polynomial& out) noexcept;

// Scalar reductions modulo q, multiply-and-shift quotients and one csubq.
// x mod q for x < q^2: t = (x * 20158) >> 26 (20158 = floor(2^26 / q))
// undershoots the quotient by at most one, so x - t*q lies in [0, 2q).
constexpr mlkem::FieldElement barrett_reduce(std::uint32_t x) noexcept {
    const auto t = static_cast<std::uint32_t>((x * std::uint64_t{20158}) >> 26);
    return mlkem::csubq(static_cast<std::uint16_t>(x - t * mlkem::kQ32));
}
// x mod q for any 32-bit x (the same with 1290167 = floor(2^32 / q)).
constexpr mlkem::FieldElement reduce32(std::uint32_t x) noexcept {
    const auto t = static_cast<std::uint32_t>((x * std::uint64_t{1290167}) >> 32);
    return mlkem::csubq(static_cast<std::uint16_t>(x - t * mlkem::kQ32));
}
// x mod q for a 16-bit x: 19 = floor(2^16 / q); the estimate falls short by
// less than 0.7 of q, so one subtraction finishes.
constexpr mlkem::FieldElement reduce16(std::uint16_t x) noexcept {
    const auto t = static_cast<std::uint16_t>((std::uint32_t{x} * 19u) >> 16);
    return mlkem::csubq(static_cast<std::uint16_t>(x - t * kQ));
}
static_assert(20158 == (std::uint64_t{1} << 26) / kQ && 1290167 == (std::uint64_t{1} << 32) / kQ);

}  // namespace korvix::testing
