// The narrow interface of a SHA-256 backend: the compression function over
// whole blocks. Internal to sha2/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix::sha2_detail {

// FIPS 180-4 section 6.2.2 applied to each 64-byte block of `blocks` in turn
// (blocks.size() is a multiple of 64).
using CompressFn = void (*)(std::array<std::uint32_t, 8>& state,
                            std::span<const std::uint8_t> blocks) noexcept;

void compress_portable(std::array<std::uint32_t, 8>& state, std::span<const std::uint8_t> blocks) noexcept;
#if defined(__x86_64__)
void compress_shani(std::array<std::uint32_t, 8>& state, std::span<const std::uint8_t> blocks) noexcept;
#endif

// The backend chosen for this CPU (or forced by the test module).
CompressFn compress() noexcept;

}  // namespace korvix::sha2_detail
