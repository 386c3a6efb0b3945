// Copies between byte spans. An empty span may carry a null pointer, which
// memcpy and memmove must never get even for zero bytes (the C standard
// makes that undefined, and the compiler may then assume the pointer is not
// null); these copy nothing for an empty source. Every copy from a caller's
// span goes through them.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace korvix {

// Copies src to the front of dst; dst.size() >= src.size(), no overlap.
inline void copy_bytes(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) noexcept {
    if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
}

// The same where dst and src may overlap.
inline void move_bytes(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) noexcept {
    if (!src.empty()) std::memmove(dst.data(), src.data(), src.size());
}

// A message given in pieces, hashed as their concatenation (the labeled
// inputs of RFC 9180 are built this way without a copy).
using ByteParts = std::span<const std::span<const std::uint8_t>>;

}  // namespace korvix
