// The Keccak backends: one table of permutations per backend, and the
// dispatch that picks one (keccak_multi.cpp). Internal to keccak/ and the test
// module.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/dispatch.hpp"
#include "keccak/keccak_multi.hpp"

namespace korvix {

// Portable C++ on 64-bit integers; always available.
void keccak_f1600_portable(std::array<std::uint64_t, 25>& lanes) noexcept;

#if defined(__aarch64__)
// 64-bit Arm with the SHA3 extension (EOR3, RAX1, XAR, BCAX); only when
// cpu_features().arm_sha3.
void keccak_f1600_arm_sha3(std::array<std::uint64_t, 25>& lanes) noexcept;
#endif

// What a Keccak backend supplies: the single-state permutation, the four-
// and eight-way ones (`active` as for keccak_f1600_x4), the byte view of
// the first `words` lanes of each state, and the absorption of `blocks`
// whole blocks of rate_words * 8 bytes into one state (each XORed into
// lanes 0 .. rate_words - 1, rate_words <= 21, then permuted).
struct KeccakOps {
    void (*f1600)(std::array<std::uint64_t, 25>& lanes) noexcept;
    void (*f1600_x4)(KeccakX4& s, unsigned active) noexcept;
    void (*f1600_x8)(KeccakX8& s, unsigned active) noexcept;
    void (*extract_x4)(const KeccakX4& s, std::size_t words,
                       const std::array<std::span<std::uint8_t>, 4>& out) noexcept;
    void (*extract_x8)(const KeccakX8& s, std::size_t words,
                       const std::array<std::span<std::uint8_t>, 8>& out) noexcept;
    void (*absorb)(std::array<std::uint64_t, 25>& lanes, std::size_t rate_words, const std::uint8_t* data,
                   std::size_t blocks) noexcept;
};

extern Dispatch<KeccakOps, KeccakBackend> keccak_dispatch;

}  // namespace korvix

namespace korvix::detail {

void keccak_f1600_x1_avx512(std::array<std::uint64_t, 25>& s) noexcept;
void keccak_absorb_x1_avx512(std::array<std::uint64_t, 25>& s, std::size_t rate_words, const std::uint8_t* data,
                             std::size_t blocks) noexcept;
// Four states in place: lane i of the four at rows + i * stride, 32-byte
// aligned. A KeccakX4 (stride 4) or either half of a KeccakX8 (stride 8,
// rows offset by 0 or 4), which spares the eight-way form's half passes a
// copy.
struct KeccakX4View {
    std::uint64_t* rows;
    std::size_t stride;
};
inline KeccakX4View x4_view(KeccakX4& s) noexcept { return {s.lanes[0].data(), 4}; }
inline KeccakX4View x4_view(KeccakX8& s, std::size_t half) noexcept { return {s.lanes[0].data() + 4 * half, 8}; }

void keccak_f1600_x4_avx2(KeccakX4View s) noexcept;
void keccak_f1600_x4_avx512(KeccakX4View s) noexcept;
void keccak_f1600_x8_avx512(KeccakX8& s) noexcept;

// Four states' first `words` lanes to out[0..3], 4 x 4 lanes per transpose;
// lane i of state w is lanes[i * stride + w].
void keccak_extract_words_avx2(const std::uint64_t* lanes, std::size_t stride, std::size_t words,
                               std::uint8_t* const* out) noexcept;

}  // namespace korvix::detail
