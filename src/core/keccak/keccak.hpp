// Keccak-f[1600] and the sponge construction of FIPS 202.
//
// The state is 25 little-endian 64-bit lanes; lane x + 5*y holds bytes
// 8*(x + 5*y) .. 8*(x + 5*y) + 7 of the state's byte view (FIPS 202, 3.1.2).
// Nothing here allocates, and nothing branches on the data being hashed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

// Sponge state owned by one computation. Invariant: 0 <= pos < rate, where
// the rate is fixed by the function using the sponge (it is not stored).
struct KeccakState {
    std::array<std::uint64_t, 25> lanes{};
    std::uint8_t pos = 0;  // bytes already absorbed into the current block
};

// FIPS 202 Algorithm 7, Keccak-p[1600, 24]: permutes the lanes in place,
// in vector registers when the Keccak backend is Avx512 (keccak_multi.hpp).
void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept;
// The same in general-purpose registers, on every CPU.
void keccak_f1600_portable(std::array<std::uint64_t, 25>& lanes) noexcept;

// XOR `data` into the byte view starting at byte `offset`;
// requires offset + data.size() <= 200.
void keccak_xor_bytes(std::array<std::uint64_t, 25>& lanes, std::size_t offset,
                      std::span<const std::uint8_t> data) noexcept;

// Copy out.size() bytes of the byte view starting at byte `offset`;
// requires offset + out.size() <= 200.
void keccak_extract_bytes(const std::array<std::uint64_t, 25>& lanes, std::size_t offset,
                          std::span<std::uint8_t> out) noexcept;

// Absorb any number of bytes; successive calls equal one call on the
// concatenation. A block is permuted the moment it fills.
void sponge_absorb(KeccakState& s, std::size_t rate, std::span<const std::uint8_t> data) noexcept;

// Rates in bytes (FIPS 202, section 6): 200 - 2 * (security strength in bytes).
inline constexpr std::size_t kSha3_256Rate = 136;
inline constexpr std::size_t kSha3_512Rate = 72;
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

// Domain bytes: the suffix bits (01 for SHA3, 1111 for SHAKE) followed by
// the first bit of the pad10*1 padding, least significant bit first.
inline constexpr std::uint8_t kSha3DomainByte = 0x06;
inline constexpr std::uint8_t kShakeDomainByte = 0x1F;

// Pad with the domain byte (0x06 for SHA3, 0x1F for SHAKE) at pos and 0x80
// at rate - 1; afterwards only output may be taken.
void sponge_finalize(KeccakState& s, std::size_t rate, std::uint8_t domain) noexcept;

// One-shot output after sponge_finalize: each block of `rate` bytes is
// preceded by a permutation.
void sponge_squeeze(KeccakState& s, std::size_t rate, std::span<std::uint8_t> out) noexcept;

}  // namespace korvix
