// The narrow interface of an X25519 ladder backend and the pieces every one
// shares. Internal to x25519/.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/dispatch.hpp"
#include "x25519/x25519.hpp"

namespace korvix::x25519_detail {

// RFC 7748 section 5 decodeScalar25519: clear bits 0, 1, 2 and 255, set 254.
inline void clamp_scalar(std::span<const std::uint8_t, 32> k, std::span<std::uint8_t, 32> out) noexcept {
    for (unsigned i = 0; i < 32; ++i) out[i] = k[i];
    out[0] &= 248;
    out[31] = static_cast<std::uint8_t>((out[31] & 127) | 64);
}

struct X25519Ops {
    // The Montgomery ladder of RFC 7748 section 5 on a clamped scalar: writes
    // the canonical encoding of the u-coordinate of [k] u, the top bit of u
    // ignored and u >= p taken modulo p.
    void (*ladder)(std::span<const std::uint8_t, 32> clamped_k, std::span<const std::uint8_t, 32> u,
                   std::span<std::uint8_t, 32> out) noexcept;
};

extern const X25519Ops kX25519Portable;
#if defined(__x86_64__)
extern const X25519Ops kX25519Ifma;
#endif

// The ladder backends of this build, best first (x25519.cpp).
extern Dispatch<X25519Ops, X25519Backend> x25519_dispatch;

// a24 = (A - 2) / 4 for the curve coefficient A = 486662: the constant of
// the ladder step z_2 = E (AA + a24 E) in RFC 7748.
inline constexpr std::uint32_t kA24 = (486662 - 2) / 4;
static_assert(kA24 == 121665);

}  // namespace korvix::x25519_detail
