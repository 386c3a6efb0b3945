// The implementations of Keccak-f[1600] behind keccak_f1600(), which uses the
// fastest one this CPU has (decided once per process). Exposed for tests.
#pragma once

#include <array>
#include <cstdint>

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
