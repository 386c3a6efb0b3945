// Poly1305 sixteen blocks at a time (two sets of eight lanes) in radix 2^44
// with AVX-512 IFMA's 52-bit
// multiply-adds, for runs of at least Poly1305::kWideMin blocks: the same
// W-way Horner scheme as poly1305_simd.inc, with three limbs instead of five
// (h = h0 + h1 2^44 + h2 2^88). Compiled for its target with function
// attributes; only reached through the avx512ifma ChaCha20 backend.
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC bug 105593, see gcm_vaes512.cpp
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvix::aead::detail {

namespace {

using V = __m512i;
constexpr unsigned W = 8;
constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;
constexpr std::uint64_t kMask42 = (std::uint64_t{1} << 42) - 1;

// Block index within its group of the block in lane l (see load_blocks).
constexpr unsigned block_of_lane(unsigned l) noexcept { return l % 2 == 0 ? l / 2 : l / 2 + W / 2; }

// The low (lo) or high (hi) 52 bits of the 104-bit products of the low 52
// bits of a and b, added to acc.
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA V lo(V acc, V a, V b) noexcept { return _mm512_madd52lo_epu64(acc, a, b); }
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA V hi(V acc, V a, V b) noexcept { return _mm512_madd52hi_epu64(acc, a, b); }
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA V set1(std::uint64_t x) noexcept {
    return _mm512_set1_epi64(static_cast<long long>(x));
}

// h = h r mod p, partly reduced, for h limbs below 2^46 and r limbs below
// 2^44: afterwards limbs 0 and 2 are below 2^44 and 2^42, limb 1 below
// 2^44 + 2^4. s = 20 r folds the products at 2^132 and 2^176 (2^130 = 5 mod
// p) back to limbs 0 and 1; a product's high half sits 2^52 above its limb,
// 2^8 above the next one, and for limb 2, 2^140 = 5 2^10 (mod p) above limb 0.
// Every sum stays below 2^59.
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA void mul_r(V h[3], const V r[3], const V s[3]) noexcept {
    const V z = _mm512_setzero_si512();
    const V l0 = lo(lo(lo(z, h[0], r[0]), h[1], s[2]), h[2], s[1]);
    const V l1 = lo(lo(lo(z, h[0], r[1]), h[1], r[0]), h[2], s[2]);
    const V l2 = lo(lo(lo(z, h[0], r[2]), h[1], r[1]), h[2], r[0]);
    const V h0 = hi(hi(hi(z, h[0], r[0]), h[1], s[2]), h[2], s[1]);
    const V h1 = hi(hi(hi(z, h[0], r[1]), h[1], r[0]), h[2], s[2]);
    const V h2 = hi(hi(hi(z, h[0], r[2]), h[1], r[1]), h[2], r[0]);
    V d0 = _mm512_add_epi64(l0, _mm512_add_epi64(_mm512_slli_epi64(h2, 10), _mm512_slli_epi64(h2, 12)));
    V d1 = _mm512_add_epi64(l1, _mm512_slli_epi64(h0, 8));
    V d2 = _mm512_add_epi64(l2, _mm512_slli_epi64(h1, 8));
    const V m44 = set1(kMask44);
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44)), d0 = _mm512_and_si512(d0, m44);
    d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44)), d1 = _mm512_and_si512(d1, m44);
    const V c = _mm512_srli_epi64(d2, 42);
    d2 = _mm512_and_si512(d2, set1(kMask42));
    d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));  // + 5 c
    d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44)), d0 = _mm512_and_si512(d0, m44);
    h[0] = d0, h[1] = d1, h[2] = d2;
}

// h += the next eight blocks, each with the 2^128 bit (limb 2, bit 40).
// Blocks 0..7 land in lanes 0, 4, 1, 5, 2, 6, 3, 7 (unpacking pairs the
// 128-bit parts of two loads).
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA void add_blocks(V h[3], const std::uint8_t* p) noexcept {
    const V a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
    const V m0 = _mm512_unpacklo_epi64(a, b), m1 = _mm512_unpackhi_epi64(a, b);
    const V m44 = set1(kMask44);
    h[0] = _mm512_add_epi64(h[0], _mm512_and_si512(m0, m44));
    h[1] = _mm512_add_epi64(
        h[1], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(m0, 44), _mm512_slli_epi64(m1, 20)), m44));
    h[2] = _mm512_add_epi64(h[2], _mm512_or_si512(_mm512_srli_epi64(m1, 24), set1(std::uint64_t{1} << 40)));
}

// Limbs of r^k per lane (k given per lane), and 20 times them.
KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA void lane_powers(
    const std::array<std::array<std::uint64_t, 3>, Poly1305::kPowers>& pw, const unsigned (&k)[W], V r[3],
    V s[3]) noexcept {
    for (unsigned i = 0; i < 3; ++i) {
        std::uint64_t lanes[W];
        for (unsigned l = 0; l < W; ++l) lanes[l] = pw[k[l] - 1][i];
        r[i] = _mm512_loadu_si512(lanes);
        s[i] = _mm512_add_epi64(_mm512_slli_epi64(r[i], 4), _mm512_slli_epi64(r[i], 2));
    }
}

}  // namespace

// Two sets of eight lanes (a: blocks 0..7, b: blocks 8..15 of each group of
// sixteen) whose products are independent, so that one's multiply-adds run
// while the other's wait: each group but the last multiplies by r^16, the
// last by r^(16 - b) for the block b a lane holds.
KORVIX_TARGET_AVX512_IFMA void poly1305_blocks_ifma(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept {
    constexpr unsigned kGroup = 2 * W;
    const std::size_t groups = n / kGroup;
    const auto& pw = mac.r_powers44();
    unsigned every[W], last_a[W], last_b[W];
    for (unsigned l = 0; l < W; ++l) {
        every[l] = kGroup, last_a[l] = kGroup - block_of_lane(l), last_b[l] = W - block_of_lane(l);
    }
    V r[3], s[3], ra[3], sa[3], rb[3], sb[3];
    lane_powers(pw, every, r, s);
    lane_powers(pw, last_a, ra, sa);
    lane_powers(pw, last_b, rb, sb);
    const std::array<std::uint64_t, 3> h0 = mac.h44();
    V a[3], b[3];
    for (unsigned i = 0; i < 3; ++i) {
        std::uint64_t lanes[W] = {h0[i]};  // lane 0 of a takes block 0 of the first group
        a[i] = _mm512_loadu_si512(lanes);
        b[i] = _mm512_setzero_si512();
    }
    for (std::size_t g = 0; g + 1 < groups; ++g, p += 16 * kGroup) {
        add_blocks(a, p);
        add_blocks(b, p + 16 * W);
        mul_r(a, r, s);
        mul_r(b, r, s);
    }
    add_blocks(a, p);
    add_blocks(b, p + 16 * W);
    mul_r(a, ra, sa);
    mul_r(b, rb, sb);
    p += 16 * kGroup;
    V h[3];
    for (unsigned i = 0; i < 3; ++i) h[i] = _mm512_add_epi64(a[i], b[i]);
    // The lanes' sum (each limb below 2^49), carried with the part above
    // 2^130 folded back in times five.
    std::array<std::uint64_t, 3> l;
    for (unsigned i = 0; i < 3; ++i) l[i] = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(h[i]));
    l[1] += l[0] >> 44, l[0] &= kMask44;
    l[2] += l[1] >> 44, l[1] &= kMask44;
    l[0] += 5 * (l[2] >> 42), l[2] &= kMask42;
    l[1] += l[0] >> 44, l[0] &= kMask44;
    l[2] += l[1] >> 44, l[1] &= kMask44;
    mac.set_h44(l);
    mac.scalar_blocks(p, n - groups * kGroup);
}

}  // namespace korvix::aead::detail

#endif  // __x86_64__
