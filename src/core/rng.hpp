// The operating system's cryptographic random generator.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace korvix {

// Fill `out` with random bytes from the OS generator. Either the whole buffer
// is filled or the call fails with the Rng kind; a partial fill never counts
// as success.
//
// On Linux the getrandom system call is reached through syscall(2), because
// the glibc wrapper of that name only exists from glibc 2.25 on and the wheel
// targets glibc 2.17 (manylinux2014). Interrupted and short reads are resumed.
// /dev/urandom is read only when the kernel lacks the call (ENOSYS, before
// Linux 3.17); any other error is a failure.
[[nodiscard]] Status os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace korvix
