// Arithmetic in GF(p), p = 2^255 - 19, on five 51-bit limbs with 128-bit
// products: value = v[0] + v[1] 2^51 + v[2] 2^102 + v[3] 2^153 + v[4] 2^204.
// constexpr throughout, so the fixed-base table is derived at compile time
// with the same code that runs. Internal to x25519/.
//
// Limb bounds, stated once and kept by every function:
//   tight:  every limb < 2^51 + 2^15: what fe_mul, fe_sq, fe_mul_small,
//           fe_carry and fe_from_bytes return;
//   loose:  every limb < 2^54: what fe_add and fe_sub return from tight
//           inputs, and what fe_add returns from one tight and one input of
//           limbs < 2^53 (the sums the formulas below take);
//   fe_mul and fe_sq accept loose inputs: 19 * 2^54 * 2^54 * 5 < 2^115 fits
//   in a 128-bit accumulator. fe_sub(a, b) needs b's limbs below those of 4p.
// Nothing branches on or indexes by a limb's value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvix::x25519::detail {

__extension__ typedef unsigned __int128 u128;  // GCC and Clang on 64-bit targets

inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
    std::array<std::uint64_t, 5> v;
};

inline constexpr Fe kZero{{0, 0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0, 0}};

constexpr Fe fe_add(const Fe& a, const Fe& b) noexcept {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b + 4p, so that no limb goes negative: 4p's limbs are 4 (2^51 - 19)
// and 4 (2^51 - 1).
constexpr Fe fe_sub(const Fe& a, const Fe& b) noexcept {
    constexpr std::uint64_t k4p0 = 4 * ((std::uint64_t{1} << 51) - 19);
    constexpr std::uint64_t k4pi = 4 * ((std::uint64_t{1} << 51) - 1);
    return {{a.v[0] + k4p0 - b.v[0], a.v[1] + k4pi - b.v[1], a.v[2] + k4pi - b.v[2], a.v[3] + k4pi - b.v[3],
             a.v[4] + k4pi - b.v[4]}};
}

// Carries five 128-bit column sums (each < 2^115) into tight limbs; the carry
// out of the top limb comes back times 19, as 2^255 = 19 (mod p).
constexpr Fe fe_carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) noexcept {
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    // r4 < 2^115, so the folded carry is below 19 * 2^64 and t0 below 2^70.
    const u128 t0 = (static_cast<std::uint64_t>(r0) & kMask51) + (r4 >> 51) * 19;
    return {{static_cast<std::uint64_t>(t0) & kMask51,
             (static_cast<std::uint64_t>(r1) & kMask51) + static_cast<std::uint64_t>(t0 >> 51),
             static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
             static_cast<std::uint64_t>(r4) & kMask51}};
}

constexpr Fe fe_carry(const Fe& a) noexcept { return fe_carry_wide(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]); }

// Schoolbook product; 2^255 = 19 folds the columns above 2^255 back.
constexpr Fe fe_mul(const Fe& a, const Fe& b) noexcept {
    const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
    auto m = [](std::uint64_t x, std::uint64_t y) constexpr noexcept { return static_cast<u128>(x) * y; };
    const auto& x = a.v;
    const auto& y = b.v;
    return fe_carry_wide(m(x[0], y[0]) + m(x[1], b4) + m(x[2], b3) + m(x[3], b2) + m(x[4], b1),
                         m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], b4) + m(x[3], b3) + m(x[4], b2),
                         m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], b4) + m(x[4], b3),
                         m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], b4),
                         m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]));
}

// fe_mul(a, a) with the symmetric products counted once, doubled.
constexpr Fe fe_sq(const Fe& a) noexcept {
    auto m = [](std::uint64_t x, std::uint64_t y) constexpr noexcept { return static_cast<u128>(x) * y; };
    const auto& x = a.v;
    const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1];
    const std::uint64_t t3 = 38 * x[3], t4 = 38 * x[4];
    return fe_carry_wide(m(x[0], x[0]) + m(x[1], t4) + m(x[2], t3), m(d0, x[1]) + m(x[2], t4) + m(x[3], 19 * x[3]),
                         m(d0, x[2]) + m(x[1], x[1]) + m(x[3], t4), m(d0, x[3]) + m(d1, x[2]) + m(x[4], 19 * x[4]),
                         m(d0, x[4]) + m(d1, x[3]) + m(x[2], x[2]));
}

// a^(2^n): n squarings.
constexpr Fe fe_sq_n(Fe a, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// a * c for a small constant c < 2^17 (121665 in the ladder).
constexpr Fe fe_mul_small(const Fe& a, std::uint32_t c) noexcept {
    return fe_carry_wide(static_cast<u128>(a.v[0]) * c, static_cast<u128>(a.v[1]) * c, static_cast<u128>(a.v[2]) * c,
                         static_cast<u128>(a.v[3]) * c, static_cast<u128>(a.v[4]) * c);
}

// a^(2^250 - 1), with a^11 beside it: the common part of inversion and of the
// square root's exponent.
struct PowChain {
    Fe pow_2_250_1;
    Fe pow_11;
};
constexpr PowChain fe_pow_2_250_1(const Fe& a) noexcept {
    const Fe a2 = fe_sq(a);
    const Fe a9 = fe_mul(fe_sq_n(a2, 2), a);
    const Fe a11 = fe_mul(a9, a2);
    const Fe e5 = fe_mul(fe_sq(a11), a9);  // a^(2^5 - 1)
    const Fe e10 = fe_mul(fe_sq_n(e5, 5), e5);  // a^(2^10 - 1)
    const Fe e20 = fe_mul(fe_sq_n(e10, 10), e10);  // a^(2^20 - 1)
    const Fe e40 = fe_mul(fe_sq_n(e20, 20), e20);  // a^(2^40 - 1)
    const Fe e50 = fe_mul(fe_sq_n(e40, 10), e10);  // a^(2^50 - 1)
    const Fe e100 = fe_mul(fe_sq_n(e50, 50), e50);  // a^(2^100 - 1)
    const Fe e200 = fe_mul(fe_sq_n(e100, 100), e100);
    return {fe_mul(fe_sq_n(e200, 50), e50), a11};  // a^(2^250 - 1)
}

// a^(p - 2) = a^(2^255 - 21) = 1/a for a != 0, and 0 for a = 0.
constexpr Fe fe_invert(const Fe& a) noexcept {
    const PowChain c = fe_pow_2_250_1(a);
    return fe_mul(fe_sq_n(c.pow_2_250_1, 5), c.pow_11);  // (2^250 - 1) 2^5 + 11
}

// a^((p - 5) / 8) = a^(2^252 - 3): the exponent of the square root below.
constexpr Fe fe_pow_p58(const Fe& a) noexcept {
    return fe_mul(fe_sq_n(fe_pow_2_250_1(a).pow_2_250_1, 2), a);  // (2^250 - 1) 4 + 1
}

// The canonical 32-byte little-endian encoding (the unique value below p).
constexpr std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) noexcept {
    Fe h = fe_carry(fe_carry(a));  // limbs < 2^51 (+ 19 in limb 0): h < 2p
    // q = 1 exactly when h >= p, that is when h + 19 reaches 2^255.
    std::uint64_t q = (h.v[0] + 19) >> 51;
    for (unsigned i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;  // h - q p, taken modulo 2^255 below
    for (unsigned i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask51;
    }
    h.v[4] &= kMask51;
    const std::uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38),
                                (h.v[2] >> 26) | (h.v[3] << 25), (h.v[3] >> 39) | (h.v[4] << 12)};
    std::array<std::uint8_t, 32> out{};
    for (unsigned i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    return out;
}

// The 255 low bits of 32 little-endian bytes (the top bit is ignored, as RFC
// 7748 says of u-coordinates). Values from p to 2^255 - 1 are accepted
// unreduced and behave as their residue.
constexpr Fe fe_from_bytes(const std::uint8_t* in) noexcept {
    std::uint64_t w[4] = {};
    for (unsigned i = 0; i < 32; ++i) w[i / 8] |= static_cast<std::uint64_t>(in[i]) << (8 * (i % 8));
    return {{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
             ((w[2] >> 25) | (w[3] << 39)) & kMask51, (w[3] >> 12) & kMask51}};
}

constexpr Fe fe_from_u64(std::uint64_t x) noexcept { return fe_carry({{x, 0, 0, 0, 0}}); }

constexpr bool fe_equal_public(const Fe& a, const Fe& b) noexcept { return fe_to_bytes(a) == fe_to_bytes(b); }

// Swaps a and b when mask is all ones; leaves them when it is zero.
inline void fe_cswap(std::uint64_t mask, Fe& a, Fe& b) noexcept {
    for (unsigned i = 0; i < 5; ++i) {
        const std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

// a = b when mask is all ones; unchanged when it is zero.
inline void fe_cmov(std::uint64_t mask, Fe& a, const Fe& b) noexcept {
    for (unsigned i = 0; i < 5; ++i) a.v[i] ^= mask & (a.v[i] ^ b.v[i]);
}

}  // namespace korvix::x25519::detail
