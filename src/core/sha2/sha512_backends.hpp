// The narrow interface of a SHA-512 backend, the compression function over
// whole blocks, and the choice between backends. Internal to sha2/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/dispatch.hpp"
#include "sha2/sha512.hpp"

namespace korvix::sha2_detail {

struct Sha512Ops {
    // FIPS 180-4 section 6.4.2 applied to each 128-byte block of `blocks` in
    // turn (blocks.size() is a multiple of 128).
    void (*compress)(std::array<std::uint64_t, 8>& state, std::span<const std::uint8_t> blocks) noexcept;
};

extern const Sha512Ops kSha512Portable;
#if defined(__aarch64__)
extern const Sha512Ops kSha512Arm;  // Armv8.2-A SHA512 instructions
#endif

// The backends of this build, best first (sha512.cpp). A Sha512 object made
// without naming a backend takes the one in use when it is made.
extern Dispatch<Sha512Ops, Sha512Backend> sha512_dispatch;

}  // namespace korvix::sha2_detail
