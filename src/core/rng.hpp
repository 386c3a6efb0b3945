// The operating system's cryptographic random generator.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace korvix {

// Fill `out` with random bytes in one request to the OS generator. Either the
// whole buffer is filled or the call fails with the Rng kind; never partial.
[[nodiscard]] Status os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace korvix
