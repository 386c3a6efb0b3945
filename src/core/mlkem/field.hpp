// Arithmetic modulo q = 3329 (FIPS 203, section 2.4).
//
// Every FieldElement is canonical: 0 <= value < 3329, on entry and on exit of
// every function here. All reductions are branch-free (a trial result and a
// select on its sign) and use multiply-and-shift quotients, never a division
// instruction, so they are constant-time and vectorise over 16-bit lanes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlkem/params.hpp"

namespace korvix::mlkem {

using FieldElement = std::uint16_t;

inline constexpr std::uint32_t kQ32 = kQ;

// x - q if x >= q, else x; for 0 <= x < 2q. The sign of x - q selects.
constexpr std::uint16_t csubq(std::uint16_t x) noexcept {
    const auto s = static_cast<std::int16_t>(x - kQ);
    return static_cast<std::uint16_t>(s + ((s >> 15) & kQ));
}

constexpr FieldElement field_add(FieldElement a, FieldElement b) noexcept {
    return csubq(static_cast<std::uint16_t>(a + b));
}

constexpr FieldElement field_sub(FieldElement a, FieldElement b) noexcept {
    const auto d = static_cast<std::int16_t>(a - b);
    return static_cast<std::uint16_t>(d + ((d >> 15) & kQ));
}

// Multiplication by a fixed canonical w with its companion
// w' = floor(w * 2^16 / q) (Shoup): t = floor(a * w' / 2^16) undershoots
// floor(a * w / q) by at most one for any 16-bit a, so a*w - t*q, computed
// modulo 2^16, lies in [0, 2q). Only 16-bit products (low and high halves).
constexpr std::uint16_t shoup_companion(FieldElement w) noexcept {
    return static_cast<std::uint16_t>((std::uint32_t{w} << 16) / kQ32);
}
constexpr std::uint16_t mul_shoup_lazy(std::uint16_t a, FieldElement w, std::uint16_t w_shoup) noexcept {
    const auto t = static_cast<std::uint16_t>((std::uint32_t{a} * w_shoup) >> 16);
    return static_cast<std::uint16_t>(std::uint32_t{a} * w - std::uint32_t{t} * kQ32);
}
constexpr FieldElement mul_shoup(std::uint16_t a, FieldElement w, std::uint16_t w_shoup) noexcept {
    return csubq(mul_shoup_lazy(a, w, w_shoup));
}

// Montgomery multiplication on signed 16-bit lanes, for sums of products in
// the NTT domain: montgomery_mul(a, b) = a * b * 2^-16 mod q, in (-q, q)
// whenever |a * b| < q * 2^15. With t = (a * b * q^-1) mod 2^16 the low
// halves of a*b and t*q agree, so the result is the difference of the two
// high halves: only 16-bit low and high products, which vectorise.
inline constexpr std::int16_t kQInv16 = -3327;  // q^-1 mod 2^16 (62209), as a signed value
static_assert(static_cast<std::uint16_t>(kQInv16) * std::uint32_t{kQ} % 65536u == 1);

constexpr std::int16_t mullo16(std::int16_t a, std::int16_t b) noexcept {
    return static_cast<std::int16_t>(std::int32_t{a} * b);
}
constexpr std::int16_t mulhi16(std::int16_t a, std::int16_t b) noexcept {
    return static_cast<std::int16_t>((std::int32_t{a} * b) >> 16);
}
constexpr std::int16_t montgomery_mul(std::int16_t a, std::int16_t b) noexcept {
    const std::int16_t t = mullo16(mullo16(a, b), kQInv16);
    return static_cast<std::int16_t>(mulhi16(a, b) - mulhi16(t, static_cast<std::int16_t>(kQ)));
}

// A representative of x mod q in [-(q-1)/2, (q-1)/2] for any signed 16-bit x:
// t = round(x * 20159 / 2^26) (20159 = round(2^26 / q)) is the nearest
// quotient, computed as a high product and a rounding shift as vector lanes do.
inline constexpr std::int16_t kBarrettRound26 = 20159;
constexpr std::int16_t barrett_centered(std::int16_t x) noexcept {
    const auto t = static_cast<std::int16_t>((mulhi16(x, kBarrettRound26) + 512) >> 10);
    return static_cast<std::int16_t>(x - mullo16(t, static_cast<std::int16_t>(kQ)));
}

// x + q for x < 0: a value in (-q, q) made canonical.
constexpr FieldElement caddq(std::int16_t x) noexcept { return static_cast<FieldElement>(x + ((x >> 15) & kQ)); }

}  // namespace korvix::mlkem
