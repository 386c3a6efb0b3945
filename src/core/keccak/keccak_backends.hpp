// The implementations of Keccak-f[1600] behind keccak_f1600() (which uses the
// fastest one this CPU has, decided once per process) and the multi-way
// permutations of each backend, called through keccak_x4.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "keccak/keccak_x4.hpp"

namespace korvix {

// Portable C++ on 64-bit integers; always available.
void keccak_f1600_portable(std::array<std::uint64_t, 25>& lanes) noexcept;

// 64-bit Arm with the SHA3 extension (EOR3, RAX1, XAR, BCAX).
bool keccak_f1600_arm_sha3_available() noexcept;
#if defined(__aarch64__)
// Precondition: keccak_f1600_arm_sha3_available().
void keccak_f1600_arm_sha3(std::array<std::uint64_t, 25>& lanes) noexcept;
#endif

}  // namespace korvix

namespace korvix::detail {

void keccak_f1600_x1_avx512(std::array<std::uint64_t, 25>& s) noexcept;
void keccak_f1600_x4_avx2(KeccakX4& s) noexcept;
void keccak_f1600_x4_avx512(KeccakX4& s) noexcept;
void keccak_f1600_x8_avx512(KeccakX8& s) noexcept;

// Four states' first `words` lanes to out[0..3], 4 x 4 lanes per transpose;
// lane i of state w is lanes[i * stride + w].
void keccak_extract_words_avx2(const std::uint64_t* lanes, std::size_t stride, std::size_t words,
                               std::uint8_t* const* out) noexcept;

}  // namespace korvix::detail
