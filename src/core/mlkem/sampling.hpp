// Sampling from seeds (FIPS 203, section 4.2.2) on the multi-way Keccak
// permutations: one driver runs SampleNTT (Algorithm 7) and noise jobs
// (PRF and SamplePolyCBD, Algorithm 8) in the lanes of a four- or eight-way
// state, each lane taking the next job as it comes free, optionally beside a
// hash in one lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keccak/keccak.hpp"
#include "mlkem/poly.hpp"

namespace korvix::mlkem {

// One noise polynomial: *out = SamplePolyCBD_eta(PRF_eta(seed, nonce)) (FIPS
// 203 Algorithm 8), for eta 2 or 3 (any other value stops the process: the
// parameter sets never give one). Coefficients in -eta..eta, represented
// modulo q. Branch-free.
struct NoiseJob {
    Polynomial* out;
    std::uint8_t nonce;
    std::uint8_t eta;
};

// Noise jobs sampled in the same multi-way run as a matrix: each lane that
// comes free takes the next job, matrix entries first (seed is 32 bytes
// unless there are no jobs). The seed and outputs are secret: the schedule
// depends on the public matrix stream and the job list only.
struct NoiseJobs {
    std::span<const std::uint8_t> seed;
    std::span<const NoiseJob> jobs;
};

// The k x k matrix A-hat, row by row: entry (i, j) at index i*k + j is
// SampleNTT(rho || j || i), a uniform NTT-form polynomial from SHAKE128 by
// rejection (rho is public; the loop branches on the public stream only).
// out.size() == k*k, or less for the first out.size() entries only; with
// `noise`, its jobs run in the lanes as well.
void generate_matrix(std::span<const std::uint8_t, 32> rho, std::size_t k, std::span<Polynomial> out,
                     const NoiseJobs& noise = {}) noexcept;

// A 32-byte hash of a || b at rate 136 with the given domain byte:
// kSha3DomainByte for SHA3-256 (H), kShakeDomainByte for SHAKE256 with 32
// bytes of output (J).
struct LaneHash {
    std::span<const std::uint8_t> a;
    std::span<const std::uint8_t> b;
    std::uint8_t domain;
    std::span<std::uint8_t, 32> out;
};

// The transpose of A-hat (entry (i, j) at index i*k + j is SampleNTT(rho ||
// i || j)), with `hash` computed at the same time: one lane of the four-way
// permutation carries the hash while the other three sample entries (and
// the jobs of `noise`, if any); once the hash is done, what is left goes on
// eight wide where that is quicker. The hash input may be secret (z of J):
// its lane's schedule depends on the input lengths only, and the state is
// wiped.
void generate_matrix_transposed_with_hash(std::span<const std::uint8_t, 32> rho, std::size_t k,
                                          std::span<Polynomial> out, const LaneHash& hash,
                                          const NoiseJobs& noise = {}) noexcept;

// Row `row` of A-hat (out[j] = SampleNTT(rho || j || row), j < k) on three
// lanes while the fourth absorbs the whole 136-byte blocks of `prefix` into a
// fresh SHA3-256 sponge, whose state (pos 0) goes to `sponge` for the caller
// to continue with the rest of the input (key generation's H(public key)).
void generate_matrix_row_with_absorb(std::span<const std::uint8_t, 32> rho, std::size_t k, std::size_t row,
                                     std::span<Polynomial> out, std::span<const std::uint8_t> prefix,
                                     KeccakState& sponge) noexcept;

// Rejection parsing of SampleNTT on whole groups of 24 bytes (16 candidates
// of 12 bits): appends the candidates below q, in order, to out from index
// `count` and returns the new count. buf.size() is a multiple of 24; vector
// backends store 16 values at a time, so out.size() must be at least
// count + 2 * buf.size() / 3 + kRejectionSlack. Runs on the lattice
// arithmetic backend in use (ArithOps::rej_uniform, arith.hpp).
inline constexpr std::size_t kRejectionSlack = 16;
std::size_t rej_uniform(std::span<std::uint16_t> out, std::size_t count, std::span<const std::uint8_t> buf) noexcept;

// sample_poly_cbd for every job, the PRF outputs computed eight at a time
// (AVX-512) or four at a time on the multi-way permutation, each lane taking
// the next job as it comes free. The PRF outputs are wiped.
void sample_poly_cbd_batch(std::span<const std::uint8_t, 32> seed, std::span<const NoiseJob> jobs) noexcept;

}  // namespace korvix::mlkem
