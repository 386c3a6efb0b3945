// The narrow interface of a SHA-256 backend, the compression function over
// whole blocks, and the choice between backends. Internal to sha2/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/dispatch.hpp"
#include "sha2/sha256.hpp"

namespace korvix::sha2_detail {

struct Sha256Ops {
    // FIPS 180-4 section 6.2.2 applied to each 64-byte block of `blocks` in
    // turn (blocks.size() is a multiple of 64).
    void (*compress)(std::array<std::uint32_t, 8>& state, std::span<const std::uint8_t> blocks) noexcept;
};

extern const Sha256Ops kSha256Portable;
#if defined(__x86_64__)
extern const Sha256Ops kSha256ShaNi;
#endif

// The backends of this build, best first (sha256.cpp). A Sha256 object made
// without naming a backend takes the one in use when it is made.
extern Dispatch<Sha256Ops, Sha256Backend> sha256_dispatch;

}  // namespace korvix::sha2_detail
