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

// Views of each row of an array of W byte arrays, as ShakeMulti takes them.
template <class Span, std::size_t W, class Row>
std::array<Span, W> rows(std::array<Row, W>& a, std::size_t n) noexcept {
    std::array<Span, W> out;
    for (std::size_t w = 0; w < W; ++w) out[w] = Span(a[w].data(), n);
    return out;
}

// Eight streams at once when the AVX-512 eight-way permutation is in use and
// at least five are wanted; four otherwise.
bool eight_way_pays(std::size_t wanted) noexcept {
    return wanted > 4 && keccak_backend() == KeccakBackend::Avx512;
}

// SampleNTT for the W index pairs idx[w] = (j, i), on W SHAKE128 streams. A
// null out[w] is a filler stream whose result is dropped.
template <std::size_t W>
void sample_ntt_multi(Seed rho, const std::array<std::array<std::uint8_t, 2>, W>& idx,
                      const std::array<Polynomial*, W>& out) noexcept {
    std::array<std::array<std::uint8_t, 34>, W> in;
    for (std::size_t w = 0; w < W; ++w) {
        std::copy(rho.begin(), rho.end(), in[w].begin());
        in[w][32] = idx[w][0];
        in[w][33] = idx[w][1];
    }
    ShakeMulti<W> xof(kShake128Rate, rows<std::span<const std::uint8_t>>(in, 34));
    std::array<std::array<std::uint8_t, kFirstBlocks * kShake128Rate>, W> buf;
    std::array<std::array<std::uint16_t, kRejBuffer>, W> coeffs;
    std::array<std::size_t, W> count{};
    xof.squeeze_blocks(rows<std::span<std::uint8_t>>(buf, buf[0].size()));
    for (std::size_t w = 0; w < W; ++w) count[w] = rej_uniform(coeffs[w], 0, buf[w]);
    while (*std::min_element(count.begin(), count.end()) < kN) {
        xof.squeeze_blocks(rows<std::span<std::uint8_t>>(buf, kShake128Rate));
        for (std::size_t w = 0; w < W; ++w) {
            const auto block = std::span<const std::uint8_t>(buf[w]).first(kShake128Rate);
            if (count[w] < kN) count[w] = rej_uniform(coeffs[w], count[w], block);
        }
    }
    for (std::size_t w = 0; w < W; ++w) {
        if (out[w] != nullptr) std::copy_n(coeffs[w].begin(), kN, out[w]->c.begin());
    }
}

// Matrix entries first .. first + W - 1 (entry e at row e / k, column e % k)
// with index bytes (column, row), or (row, column) for the transpose.
template <std::size_t W>
void sample_entries(Seed rho, std::size_t k, bool transposed, std::size_t first,
                    std::span<Polynomial> out) noexcept {
    const std::size_t entries = k * k;
    std::array<std::array<std::uint8_t, 2>, W> idx{};
    std::array<Polynomial*, W> dest{};
    for (std::size_t w = 0; w < W; ++w) {
        const std::size_t e = std::min(first + w, entries - 1);
        const auto row = static_cast<std::uint8_t>(e / k), col = static_cast<std::uint8_t>(e % k);
        idx[w] = transposed ? std::array<std::uint8_t, 2>{row, col} : std::array<std::uint8_t, 2>{col, row};
        dest[w] = first + w < entries ? &out[e] : nullptr;
    }
    sample_ntt_multi<W>(rho, idx, dest);
}

void sample_matrix(Seed rho, std::size_t k, bool transposed, std::span<Polynomial> out) noexcept {
    for (std::size_t first = 0; first < k * k;) {
        if (eight_way_pays(k * k - first)) {
            sample_entries<8>(rho, k, transposed, first, out);
            first += 8;
        } else {
            sample_entries<4>(rho, k, transposed, first, out);
            first += 4;
        }
    }
}

// PRF_eta(seed, nonce) = SHAKE256(seed || nonce, 64 * eta): 128 bytes (one
// block of 136) for eta = 2, 192 bytes (two blocks) for eta = 3, for up to W
// jobs; spare streams repeat the last job's input.
template <std::size_t W>
void noise_group(Seed seed, std::span<const NoiseJob> group) noexcept {
    const std::size_t n = group.size();
    Wiped<std::array<std::array<std::uint8_t, 33>, W>> in;
    std::size_t blocks = 1;
    for (std::size_t w = 0; w < W; ++w) {
        const NoiseJob& job = group[std::min(w, n - 1)];
        if (job.eta != 2 && job.eta != 3) unsupported_eta(job.eta);
        std::copy(seed.begin(), seed.end(), in.v[w].begin());
        in.v[w][32] = job.nonce;
        if (job.eta == 3) blocks = 2;
    }
    Wiped<std::array<std::array<std::uint8_t, 2 * kShake256Rate>, W>> prf_out;
    {
        ShakeMulti<W> prf(kShake256Rate, rows<std::span<const std::uint8_t>>(in.v, 33));
        prf.squeeze_blocks(rows<std::span<std::uint8_t>>(prf_out.v, blocks * kShake256Rate));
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

// Jobs in groups of eight or four (see eight_way_pays).
void sample_poly_cbd_batch(Seed seed, std::span<const NoiseJob> jobs) noexcept {
    for (std::size_t first = 0; first < jobs.size();) {
        const std::size_t left = jobs.size() - first;
        if (eight_way_pays(left)) {
            noise_group<8>(seed, jobs.subspan(first, std::min<std::size_t>(8, left)));
            first += 8;
        } else {
            noise_group<4>(seed, jobs.subspan(first, std::min<std::size_t>(4, left)));
            first += 4;
        }
    }
}

}  // namespace korvix::mlkem
