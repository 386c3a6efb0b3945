#include "mlkem/sampling.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/cpu.hpp"
#include "base/secure.hpp"
#include "keccak/keccak_x4.hpp"
#include "keccak/sha3.hpp"
#include "keccak/shake_x4.hpp"
#include "mlkem/cbd.hpp"
#include "mlkem/sampling_backends.hpp"

namespace korvix::mlkem {
namespace {

[[noreturn]] void unsupported_eta(std::size_t eta) noexcept {
    std::fprintf(stderr, "unsupported eta value: %zu\n", eta);
    std::abort();
}

// Each output block of 168 bytes is 56 groups of 3 bytes, each giving two
// 12-bit candidates; reading whole blocks yields the same stream as reading
// 3 bytes at a time. Unused output bytes of the last block are discarded.
constexpr std::size_t kCandidatesPerBlock = 2 * kShake128Rate / 3;
// Blocks squeezed before the first look at the counts: 336 candidates, of
// which 256 or more are below q with probability above 0.99 (each one is,
// independently, with probability q / 4096 ~ 0.81).
constexpr std::size_t kFirstBlocks = 3;
// Room for the candidates of the first blocks, or of one more block after
// at most 255 kept, plus the vector parsers' slack.
constexpr std::size_t kRejBuffer =
    std::max(kFirstBlocks * kCandidatesPerBlock, kN - 1 + kCandidatesPerBlock) + kRejectionSlack;

// Portable rejection parsing: every candidate is stored at the next free
// slot and kept by advancing the count when it is below q.
std::size_t rej_uniform_portable(std::span<std::uint16_t> out, std::size_t count,
                                 std::span<const std::uint8_t> buf) noexcept {
    for (std::size_t p = 0; p < buf.size(); p += 3) {
        const auto d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
        const auto d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
        out[count] = d1;
        count += d1 < kQ;
        out[count] = d2;
        count += d2 < kQ;
    }
    return count;
}

using Seed = std::span<const std::uint8_t, 32>;

// SampleNTT for the four index pairs idx[w] = (j, i), on four SHAKE128
// streams. A null out[w] is a filler stream whose result is dropped.
void sample_ntt_x4(Seed rho, const std::array<std::array<std::uint8_t, 2>, 4>& idx,
                   const std::array<Polynomial*, 4>& out) noexcept {
    std::array<std::array<std::uint8_t, 34>, 4> in;
    for (std::size_t w = 0; w < 4; ++w) {
        std::copy(rho.begin(), rho.end(), in[w].begin());
        in[w][32] = idx[w][0];
        in[w][33] = idx[w][1];
    }
    ShakeX4 xof(kShake128Rate, {in[0], in[1], in[2], in[3]});
    std::array<std::array<std::uint8_t, kFirstBlocks * kShake128Rate>, 4> buf;
    std::array<std::array<std::uint16_t, kRejBuffer>, 4> coeffs;
    std::array<std::size_t, 4> count{};
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]});
    for (std::size_t w = 0; w < 4; ++w) count[w] = rej_uniform(coeffs[w], 0, buf[w]);
    while (*std::min_element(count.begin(), count.end()) < kN) {
        const auto block = [&](std::size_t w) { return std::span(buf[w]).first<kShake128Rate>(); };
        xof.squeeze_blocks({block(0), block(1), block(2), block(3)});
        for (std::size_t w = 0; w < 4; ++w) {
            if (count[w] < kN) count[w] = rej_uniform(coeffs[w], count[w], block(w));
        }
    }
    for (std::size_t w = 0; w < 4; ++w) {
        if (out[w] != nullptr) std::copy_n(coeffs[w].begin(), kN, out[w]->c.begin());
    }
}

// Entry e of the k x k matrix (row e / k, column e % k) is SampleNTT with
// index bytes (column, row), or (row, column) for the transpose.
void sample_matrix(Seed rho, std::size_t k, bool transposed, std::span<Polynomial> out) noexcept {
    const std::size_t entries = k * k;
    for (std::size_t first = 0; first < entries; first += 4) {
        std::array<std::array<std::uint8_t, 2>, 4> idx{};
        std::array<Polynomial*, 4> dest{};
        for (std::size_t w = 0; w < 4; ++w) {
            const std::size_t e = std::min(first + w, entries - 1);
            const auto row = static_cast<std::uint8_t>(e / k), col = static_cast<std::uint8_t>(e % k);
            idx[w] = transposed ? std::array<std::uint8_t, 2>{row, col} : std::array<std::uint8_t, 2>{col, row};
            dest[w] = first + w < entries ? &out[e] : nullptr;
        }
        sample_ntt_x4(rho, idx, dest);
    }
}

}  // namespace

std::size_t rej_uniform(std::span<std::uint16_t> out, std::size_t count,
                        std::span<const std::uint8_t> buf) noexcept {
#if defined(__x86_64__)
    const KeccakBackend b = keccak_backend();
    if (b == KeccakBackend::Avx512 && cpu_features().avx512vbmi2 && cpu_features().avx512vbmi) {
        return detail::rej_uniform_avx512(out.data(), count, buf.data(), buf.size());
    }
    if (b != KeccakBackend::Portable) return detail::rej_uniform_avx2(out.data(), count, buf.data(), buf.size());
#endif
    return rej_uniform_portable(out, count, buf);
}

void sample_ntt(Seed rho, std::uint8_t j, std::uint8_t i, Polynomial& out) noexcept {
    XofReader xof;
    const std::array<std::uint8_t, 2> idx{j, i};
    xof.absorb(rho);
    xof.absorb(idx);
    xof.finalize();
    std::array<std::uint8_t, kShake128Rate> block;
    std::array<std::uint16_t, kN - 1 + kCandidatesPerBlock + kRejectionSlack> coeffs;
    std::size_t count = 0;
    while (count < kN) {
        xof.read_block(block);
        count = rej_uniform(coeffs, count, block);
    }
    std::copy_n(coeffs.begin(), kN, out.c.begin());
}

void generate_matrix(Seed rho, std::size_t k, std::span<Polynomial> out) noexcept {
    sample_matrix(rho, k, false, out);
}

void generate_matrix_transposed(Seed rho, std::size_t k, std::span<Polynomial> out) noexcept {
    sample_matrix(rho, k, true, out);
}

void sample_poly_cbd(Seed seed, std::uint8_t n, std::size_t eta, Polynomial& out) noexcept {
    if (eta != 2 && eta != 3) unsupported_eta(eta);
    const NoiseJob job{&out, n, static_cast<std::uint8_t>(eta)};
    sample_poly_cbd_batch(seed, std::span(&job, 1));
}

// PRF_eta(seed, nonce) = SHAKE256(seed || nonce, 64 * eta): 128 bytes (one
// block of 136) for eta = 2, 192 bytes (two blocks) for eta = 3. A group with
// fewer than four jobs repeats its last input in the spare streams.
void sample_poly_cbd_batch(Seed seed, std::span<const NoiseJob> jobs) noexcept {
    for (std::size_t first = 0; first < jobs.size(); first += 4) {
        const std::size_t n = std::min<std::size_t>(4, jobs.size() - first);
        const auto group = jobs.subspan(first, n);
        Wiped<std::array<std::array<std::uint8_t, 33>, 4>> in;
        std::size_t blocks = 1;
        for (std::size_t w = 0; w < 4; ++w) {
            const NoiseJob& job = group[std::min(w, n - 1)];
            if (job.eta != 2 && job.eta != 3) unsupported_eta(job.eta);
            std::copy(seed.begin(), seed.end(), in.v[w].begin());
            in.v[w][32] = job.nonce;
            if (job.eta == 3) blocks = 2;
        }
        Wiped<std::array<std::array<std::uint8_t, 2 * kShake256Rate>, 4>> prf_out;
        {
            ShakeX4 prf(kShake256Rate, {in.v[0], in.v[1], in.v[2], in.v[3]});
            const auto view = [&](std::size_t w) { return std::span(prf_out.v[w]).first(blocks * kShake256Rate); };
            prf.squeeze_blocks({view(0), view(1), view(2), view(3)});
        }
        for (std::size_t w = 0; w < n; ++w) {
            const std::span<const std::uint8_t, 2 * kShake256Rate> b(prf_out.v[w]);
            if (group[w].eta == 2) {
                cbd_eta2(b.first<128>(), *group[w].out);
            } else {
                cbd_eta3(b.first<192>(), *group[w].out);
            }
        }
    }
}

}  // namespace korvix::mlkem
