#include "mlkem/sampling.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/secure.hpp"
#include "keccak/sha3.hpp"
#include "mlkem/cbd.hpp"
#include "mlkem/hash.hpp"

namespace korvix::mlkem {
namespace {

[[noreturn]] void unsupported_eta(std::size_t eta) noexcept {
    std::fprintf(stderr, "unsupported eta value: %zu\n", eta);
    std::abort();
}

}  // namespace

// Parses 3-byte groups of `block` from offset 0 while fewer than 256
// coefficients are kept (or through the whole block when `whole`, which the
// caller allows only with room for all 112 candidates). Every candidate is
// stored at the next free slot and kept by advancing the count when it is
// below q, with no branch on the comparison; the slot after the 256th may
// receive a rejected or surplus value.
template <bool Whole>
inline std::size_t parse_block(std::span<const std::uint8_t, XofReader::kRate> block,
                               std::array<std::uint16_t, kN + 1>& coeffs, std::size_t count) noexcept {
    for (std::size_t p = 0; p < block.size() && (Whole || count < kN); p += 3) {
        const auto d1 = static_cast<std::uint16_t>(block[p] | ((block[p + 1] & 0x0F) << 8));
        const auto d2 = static_cast<std::uint16_t>((block[p + 1] >> 4) | (block[p + 2] << 4));
        coeffs[count] = d1;
        count += d1 < kQ;
        coeffs[count] = d2;
        count += d2 < kQ;
    }
    return count;
}

// Each output block of 168 bytes is 56 groups of 3 bytes, each giving two
// 12-bit candidates; reading whole blocks yields the same stream as reading
// 3 bytes at a time. Unused output bytes of the last block are discarded.
void sample_ntt(std::span<const std::uint8_t, 32> rho, std::uint8_t j, std::uint8_t i,
                Polynomial& out) noexcept {
    constexpr std::size_t kCandidatesPerBlock = 2 * XofReader::kRate / 3;
    XofReader xof;
    const std::array<std::uint8_t, 2> idx{j, i};
    xof.absorb(rho);
    xof.absorb(idx);
    xof.finalize();
    std::array<std::uint8_t, XofReader::kRate> block;
    std::array<std::uint16_t, kN + 1> coeffs;
    std::size_t count = 0;
    while (count < kN) {
        xof.read_block(block);
        count = count + kCandidatesPerBlock <= kN ? parse_block<true>(block, coeffs, count)
                                                  : parse_block<false>(block, coeffs, count);
    }
    std::copy_n(coeffs.begin(), kN, out.c.begin());
}

void generate_matrix(std::span<const std::uint8_t, 32> rho, std::size_t k,
                     std::span<Polynomial> out) noexcept {
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), out[i * k + j]);
        }
    }
}

void sample_poly_cbd(std::span<const std::uint8_t, 32> seed, std::uint8_t n, std::size_t eta,
                     Polynomial& out) noexcept {
    SecretArray<192> buf;  // PRF output: 64 * eta bytes
    if (eta == 2) {
        prf(seed, n, buf.span().first<128>());
        cbd_eta2(buf.span().first<128>(), out);
    } else if (eta == 3) {
        prf(seed, n, buf.span());
        cbd_eta3(buf.span(), out);
    } else {
        unsupported_eta(eta);
    }
}

}  // namespace korvix::mlkem
