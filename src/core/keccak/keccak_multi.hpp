// Multi-way Keccak-f[1600]: several independent states permuted at once, one
// state per 64-bit lane of a vector register, and the choice of backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

// Keccak backends (keccak_dispatch in keccak_backends.hpp lists them best
// first). Avx2 permutes four states in ymm registers; Avx512 does the same
// with the AVX-512VL rotate and ternary-logic instructions, adds an
// eight-state form in zmm registers and runs the single-state keccak_f1600 in
// xmm registers. ArmSha3 (64-bit Arm) runs every state with the SHA3
// extension, one after another.
enum class KeccakBackend : std::uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2, ArmSha3 = 3 };

// W interleaved Keccak states: lanes[i][s] is lane i of state s, so lane i of
// all W states is one vector load. The 25-lane layout is that of KeccakState.
template <std::size_t W>
struct alignas(64) KeccakMulti {
    std::array<std::array<std::uint64_t, W>, 25> lanes{};
};
using KeccakX4 = KeccakMulti<4>;
using KeccakX8 = KeccakMulti<8>;

// FIPS 202 Algorithm 7 on each of the states, with the current backend.
// States whose bit in `active` is clear are spare: each is permuted or left
// as it is, whichever costs less (the portable form skips them), and must
// not be used again.
void keccak_f1600_x4(KeccakX4& s, unsigned active = 0xF) noexcept;
void keccak_f1600_x8(KeccakX8& s, unsigned active = 0xFF) noexcept;

// The byte view of the first `words` lanes of each state: out[w] receives
// 8 * words bytes of state w (out[w].size() >= 8 * words).
void keccak_extract_words(const KeccakX4& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 4>& out) noexcept;
void keccak_extract_words(const KeccakX8& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 8>& out) noexcept;

// Whether this CPU (and OS) can run backend b; Portable always can.
bool keccak_backend_available(KeccakBackend b) noexcept;
// The backend in use: the best available one unless set_keccak_backend chose.
KeccakBackend keccak_backend() noexcept;
// Forces a backend (tests, benchmarks); false, and no change, if unavailable.
bool set_keccak_backend(KeccakBackend b) noexcept;

// Stack bytes to wipe (wipe_stack_below, base/secure.hpp) where a sponge that
// held secrets ends: the largest permutation frame (AVX2, four states)
// spills under 800 bytes; 2 KiB leaves room for the calls in between.
inline constexpr std::size_t kKeccakStackSpill = 2048;

}  // namespace korvix
