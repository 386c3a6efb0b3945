// The fixed-base table of X25519 key generation, derived from the definitions
// of the curves (its constants and base point at compile time): edwards25519, the twisted Edwards curve
// -x^2 + y^2 = 1 + d x^2 y^2 with d = -121665/121666 (RFC 7748 section 4.1),
// is birationally equivalent to Curve25519 by u = (1 + y) / (1 - y), and its
// point with y = 4/5 maps to the X25519 base point u = 9. Internal to x25519/.
#pragma once

#include <array>
#include <cstdint>

#include "x25519/field25519.hpp"

namespace korvix::x25519::detail {

// d and 2d of edwards25519.
inline constexpr Fe kD = fe_mul(fe_sub(kZero, fe_from_u64(121665)), fe_invert(fe_from_u64(121666)));
inline constexpr Fe kD2 = fe_carry(fe_add(kD, kD));

// A point in extended coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, xy = T/Z
// (Hisil, Wong, Carter and Dawson, 2008). Coordinates tight.
struct EdPoint {
    Fe x, y, z, t;
};

// An affine point prepared for mixed addition: y + x, y - x, 2 d x y.
struct EdPrecomp {
    Fe ypx, ymx, xy2d;
};

inline constexpr EdPoint kEdIdentity{kZero, kOne, kOne, kZero};

// P + Q (unified, complete on this curve as a = -1 is a square and d is not,
// so it also doubles and takes the identity).
constexpr EdPoint ed_add(const EdPoint& p, const EdPoint& q) noexcept {
    const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
    const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
    const Fe c = fe_mul(fe_mul(p.t, kD2), q.t);
    const Fe d = fe_carry(fe_add(fe_mul(p.z, q.z), fe_mul(p.z, q.z)));
    const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
    return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// P + Q for Q affine and prepared: the same formulas with Z_Q = 1.
constexpr EdPoint ed_add_precomp(const EdPoint& p, const EdPrecomp& q) noexcept {
    const Fe a = fe_mul(fe_sub(p.y, p.x), q.ymx);
    const Fe b = fe_mul(fe_add(p.y, p.x), q.ypx);
    const Fe c = fe_mul(p.t, q.xy2d);
    const Fe d = fe_add(p.z, p.z);
    const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
    return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// 2P (dbl-2008-hwcd with a = -1, signs folded so that every difference is a
// fe_sub of tight values).
constexpr EdPoint ed_double(const EdPoint& p) noexcept {
    const Fe a = fe_sq(p.x);
    const Fe b = fe_sq(p.y);
    const Fe c = fe_carry(fe_add(fe_sq(p.z), fe_sq(p.z)));
    const Fe h = fe_carry(fe_add(a, b));
    const Fe e = fe_sub(h, fe_sq(fe_add(p.x, p.y)));
    const Fe g = fe_sub(a, b);
    const Fe f = fe_add(c, fe_carry(g));
    return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// The base point: y = 4/5 and the x of even encoding from
// x^2 = (y^2 - 1) / (d y^2 + 1), the square root taken as RFC 8032 section
// 5.1.3 does: r = w^((p+3)/8) = w v^3 (w v^7)^((p-5)/8) for w/v, times
// sqrt(-1) = 2^((p-1)/4) when r^2 = -w/v.
constexpr Fe fe_sqrt_m1() noexcept {
    // 2^((p-1)/4) = 2^(2^253 - 5) = (2^(2^250 - 1))^8 * 2^3.
    const Fe two = fe_from_u64(2);
    return fe_mul(fe_sq_n(fe_pow_2_250_1(two).pow_2_250_1, 3), fe_from_u64(8));
}
inline constexpr Fe kSqrtM1 = fe_sqrt_m1();
static_assert(fe_equal_public(fe_sq(kSqrtM1), fe_sub(kZero, kOne)));

constexpr EdPoint ed_base_point() noexcept {
    const Fe y = fe_mul(fe_from_u64(4), fe_invert(fe_from_u64(5)));
    const Fe yy = fe_sq(y);
    const Fe w = fe_sub(yy, kOne);
    const Fe v = fe_carry(fe_add(fe_mul(kD, yy), kOne));
    const Fe v3 = fe_mul(fe_sq(v), v);
    const Fe v7 = fe_mul(fe_sq(v3), v);
    Fe x = fe_mul(fe_mul(w, v3), fe_pow_p58(fe_mul(w, v7)));
    if (!fe_equal_public(fe_mul(v, fe_sq(x)), w)) x = fe_mul(x, kSqrtM1);
    if ((fe_to_bytes(x)[0] & 1) != 0) x = fe_carry(fe_sub(kZero, x));
    return {x, y, kOne, fe_mul(x, y)};
}
inline constexpr EdPoint kEdBase = ed_base_point();

constexpr bool ed_on_curve(const EdPoint& p) noexcept {  // affine check, Z = 1
    const Fe xx = fe_sq(p.x), yy = fe_sq(p.y);
    return fe_equal_public(fe_sub(yy, xx), fe_carry(fe_add(kOne, fe_mul(kD, fe_mul(xx, yy)))));
}
static_assert(ed_on_curve(kEdBase), "the base point lies on edwards25519");
// u = (1 + y) / (1 - y) of the base point is 9, the X25519 base point.
static_assert(fe_equal_public(fe_mul(fe_add(kOne, kEdBase.y), fe_invert(fe_sub(kOne, kEdBase.y))), fe_from_u64(9)));

// Row i holds j 256^i B for j = 1..8, affine and prepared: the comb adds one
// entry per signed radix-16 digit of the scalar (see base_comb.cpp).
inline constexpr unsigned kCombRows = 32;
inline constexpr unsigned kCombEntries = 8;
using CombTable = std::array<std::array<EdPrecomp, kCombEntries>, kCombRows>;

constexpr CombTable make_comb_table() noexcept {
    std::array<EdPoint, kCombRows * kCombEntries> points{};
    EdPoint row_base = kEdBase;
    for (unsigned i = 0; i < kCombRows; ++i) {
        EdPoint multiple = row_base;
        for (unsigned j = 0; j < kCombEntries; ++j) {
            points[i * kCombEntries + j] = multiple;  // (j + 1) 256^i B
            multiple = ed_add(multiple, row_base);
        }
        // 256^(i+1) B = 2^5 (8 256^i B)
        row_base = ed_double(points[i * kCombEntries + kCombEntries - 1]);
        for (unsigned k = 1; k < 5; ++k) row_base = ed_double(row_base);
    }
    // All Z inverted with one inversion (Montgomery's trick): prefix[n] is
    // the product of the first n Z's.
    std::array<Fe, kCombRows * kCombEntries + 1> prefix{};
    prefix[0] = kOne;
    for (unsigned n = 0; n < points.size(); ++n) prefix[n + 1] = fe_mul(prefix[n], points[n].z);
    Fe inv = fe_invert(prefix[points.size()]);  // 1 / (Z_0 ... Z_last)
    CombTable table{};
    for (unsigned n = points.size(); n-- > 0;) {
        const Fe z_inv = fe_mul(inv, prefix[n]);
        inv = fe_mul(inv, points[n].z);
        const Fe x = fe_mul(points[n].x, z_inv), y = fe_mul(points[n].y, z_inv);
        table[n / kCombEntries][n % kCombEntries] = {fe_carry(fe_add(y, x)), fe_carry(fe_sub(y, x)),
                                                     fe_mul(fe_mul(x, y), kD2)};
    }
    return table;
}

}  // namespace korvix::x25519::detail
