// The narrow interface of an X25519 ladder backend and the pieces every one
// shares. Internal to x25519/.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/ct.hpp"
#include "base/dispatch.hpp"
#include "base/secure.hpp"
#include "x25519/field25519.hpp"
#include "x25519/x25519.hpp"

namespace korvix::x25519::detail {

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
extern const X25519Ops kX25519Mulx;
#endif

// The ladder backends of this build, best first (x25519.cpp).
extern Dispatch<X25519Ops, X25519Backend> x25519_dispatch;

// The control of the ladder in RFC 7748 section 5, shared by its backends:
// for t = 254 down to 0, swap_then_step(swap) with swap = k_t xor k_(t+1)
// (the conditional swap due before step t), then the final swap(k_0).
// `swap` is 0 or 1, derived from the secret scalar: callers turn it into a
// mask, never a branch.
template <class SwapThenStep, class Swap>
inline void ladder_control(std::span<const std::uint8_t, 32> clamped_k, SwapThenStep swap_then_step,
                           Swap swap_at_end) noexcept {
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t k_t = (clamped_k[static_cast<std::size_t>(t) >> 3] >> (t & 7)) & 1u;
        swap_then_step(ct::value_barrier(swap ^ k_t));
        swap = k_t;
    }
    swap_at_end(ct::value_barrier(swap));
}

// The ladder's result x_2 / z_2, canonical; z_2 = 0 (a low-order u) gives 0,
// as 0^(p-2) = 0.
inline void ladder_result(const Fe& x2, const Fe& z2, std::span<std::uint8_t, 32> out) noexcept {
    Wiped<std::array<std::uint8_t, 32>> bytes;
    bytes.v = fe_to_bytes(fe_mul(x2, fe_invert(z2)));
    for (unsigned i = 0; i < 32; ++i) out[i] = bytes.v[i];
}

// a24 = (A - 2) / 4 for the curve coefficient A = 486662: the constant of
// the ladder step z_2 = E (AA + a24 E) in RFC 7748.
inline constexpr std::uint32_t kA24 = (486662 - 2) / 4;
static_assert(kA24 == 121665);

}  // namespace korvix::x25519::detail
