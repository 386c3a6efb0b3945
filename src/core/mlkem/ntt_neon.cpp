// The NTT, its inverse and the base-case products on Advanced SIMD (64-bit
// Arm, where it is always present). The transforms are ntt_simd.inc on pairs
// of 128-bit registers, so 16 lanes of 16 bits per V as on AVX2, with the
// same blocks of 32 coefficients and the same lane factors; the base-case
// products are this file's own, on deinterleaving loads. Its regroupings are
//   len 16: none (x, y are the block's two halves)
//   len 8:  the registers renamed        x = [0-7, 16-23]       y = [8-15, 24-31]
//   len 4:  64-bit units transposed      x = [0-3, 8-11 | ...]  y = [4-7, 12-15 | ...]
//   len 2:  32-bit units transposed      x = [0-1, 4-5, ...]    y = [2-3, 6-7, ...]
//
// High products: vqdmulh gives floor(2ab / 2^16), twice the high product or
// one more. In a Montgomery product ab - tq is a multiple of 2^16, so the two
// doubled high products differ by exactly twice the result and a halving
// subtraction gives it; in the Barrett quotient the extra bit is absorbed
// by shifting one place further. It saturates only for (-2^15) * (-2^15),
// which never occurs: one factor is always q, a constant below q or a
// canonical coefficient.
#include "mlkem/arith.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

#include "mlkem/ntt_tables.hpp"

// Advanced SIMD is part of the base architecture: no target attribute.
#define KORVIX_SIMD

namespace korvix::mlkem::detail::neon {
namespace {

struct V {
    int16x8_t lo, hi;
};
constexpr unsigned kW = 16;
constexpr std::int16_t kQ16 = static_cast<std::int16_t>(kQ);

// The lane operations of simd_avx2.hpp on register pairs.
inline V load(const std::int16_t* p) noexcept { return {vld1q_s16(p), vld1q_s16(p + 8)}; }
inline void store(std::int16_t* p, V v) noexcept {
    vst1q_s16(p, v.lo);
    vst1q_s16(p + 8, v.hi);
}
inline V splat(std::int16_t x) noexcept { return {vdupq_n_s16(x), vdupq_n_s16(x)}; }
inline V add(V a, V b) noexcept { return {vaddq_s16(a.lo, b.lo), vaddq_s16(a.hi, b.hi)}; }
inline V sub(V a, V b) noexcept { return {vsubq_s16(a.lo, b.lo), vsubq_s16(a.hi, b.hi)}; }

// montgomery_mul of one register, given the low product t = a * b_qinv.
inline int16x8_t mont_reduce(int16x8_t a, int16x8_t b, int16x8_t t) noexcept {
    return vhsubq_s16(vqdmulhq_s16(a, b), vqdmulhq_n_s16(t, kQ16));
}
inline V mont_mul_const(V a, V b, V b_qinv) noexcept {
    return {mont_reduce(a.lo, b.lo, vmulq_s16(a.lo, b_qinv.lo)), mont_reduce(a.hi, b.hi, vmulq_s16(a.hi, b_qinv.hi))};
}
inline int16x8_t mont_mul1(int16x8_t a, int16x8_t b) noexcept {
    return mont_reduce(a, b, vmulq_n_s16(vmulq_s16(a, b), kQInv16));
}

// barrett_centered: (floor(2 x 20159 / 2^16) + 2^10) >> 11 is the same
// rounded quotient as (high product + 2^9) >> 10.
inline int16x8_t barrett1(int16x8_t x) noexcept {
    return vmlsq_n_s16(x, vrshrq_n_s16(vqdmulhq_n_s16(x, kBarrettRound26), 11), kQ16);
}
inline V barrett(V x) noexcept { return {barrett1(x.lo), barrett1(x.hi)}; }
inline int16x8_t caddq1(int16x8_t x) noexcept { return vaddq_s16(x, vandq_s16(vshrq_n_s16(x, 15), vdupq_n_s16(kQ16))); }
inline V caddq(V x) noexcept { return {caddq1(x.lo), caddq1(x.hi)}; }

// Transpose of Bits-wide units of a and b within each register.
template <unsigned Bits>
inline void transpose(int16x8_t& a, int16x8_t& b) noexcept {
    if constexpr (Bits == 64) {
        const int64x2_t x = vreinterpretq_s64_s16(a), y = vreinterpretq_s64_s16(b);
        a = vreinterpretq_s16_s64(vtrn1q_s64(x, y));
        b = vreinterpretq_s16_s64(vtrn2q_s64(x, y));
    } else {
        static_assert(Bits == 32);
        const int32x4_t x = vreinterpretq_s32_s16(a), y = vreinterpretq_s32_s16(b);
        a = vreinterpretq_s16_s32(vtrn1q_s32(x, y));
        b = vreinterpretq_s16_s32(vtrn2q_s32(x, y));
    }
}

template <unsigned Len>
inline void regroup(V& a, V& b) noexcept {
    if constexpr (Len == 16) {
        return;
    } else if constexpr (Len == 8) {
        const int16x8_t t = a.hi;
        a.hi = b.lo;
        b.lo = t;
    } else {
        static_assert(Len == 4 || Len == 2);
        transpose<Len * 16>(a.lo, b.lo);
        transpose<Len * 16>(a.hi, b.hi);
    }
}

#define KORVIX_SIMD_OWN_BASEMUL
#include "mlkem/ntt_simd.inc"

}  // namespace

void ntt(Polynomial& f) noexcept { simd_ntt(f); }
void ntt_inverse(Polynomial& f) noexcept { simd_ntt_inverse(f); }
// The portable code's Montgomery products on eight pairs at a time, the
// pairs split by deinterleaving loads into their even and odd coefficients:
//   c0 = a0*b0 + (a1*b1)*gamma,  c1 = a0*b1 + a1*b0.
// The gammas are the even lanes of kGammaLanes.
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    const std::int16_t* a = lanes_of(f);
    const std::int16_t* b = lanes_of(g);
    for (std::size_t i = 0; i < kN; i += 16) {
        const int16x8x2_t x = vld2q_s16(a + i), y = vld2q_s16(b + i);
        const int16x8_t gamma = vld2q_s16(&kGammaLanes.g[i]).val[0], gamma_q = vld2q_s16(&kGammaLanes.gq[i]).val[0];
        int16x8x2_t s = vld2q_s16(&acc[i]);
        const int16x8_t odd_product = mont_mul1(x.val[1], y.val[1]);
        const int16x8_t even =
            vaddq_s16(mont_mul1(x.val[0], y.val[0]), mont_reduce(odd_product, gamma, vmulq_s16(odd_product, gamma_q)));
        const int16x8_t odd = vaddq_s16(mont_mul1(x.val[0], y.val[1]), mont_mul1(x.val[1], y.val[0]));
        s.val[0] = vaddq_s16(s.val[0], even);
        s.val[1] = vaddq_s16(s.val[1], odd);
        vst2q_s16(&acc[i], s);
    }
}

void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept {
    const Factor one = constant(1);
    for (std::size_t i = 0; i < kN; i += kW) store(&acc[i], mont_mul_const(load(lanes_of(f) + i), one.z, one.zq));
}

void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept {
    const Factor r2 = constant(kMontR2);
    for (std::size_t i = 0; i < kN; i += kW) {
        store(lanes_of(out) + i, caddq(mont_mul_const(load(&acc[i]), r2.z, r2.zq)));
    }
}

}  // namespace korvix::mlkem::detail::neon

#endif  // __aarch64__
