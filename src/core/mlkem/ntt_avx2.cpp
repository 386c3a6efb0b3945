// The NTT, its inverse and the base-case products on AVX2 (16 lanes of 16
// bits). Same results as the portable code: canonical coefficients in
// standard order at entry and exit, identical NttAccumulator values.
//
// Inside a transform, coefficients are signed and only partly reduced, and
// every zeta multiplication is a Montgomery product by zeta * 2^16 mod q
// (which multiplies by zeta exactly). Bounds are given at each step.
//
// Layers len = 128, 64, 32 run on columns of eight registers (coefficients
// j + 32k, k = 0..7); layers 16, 8, 4, 2 run on blocks of 32 coefficients
// held in two registers. Within a block, the layers 8, 4 and 2 first regroup
// the coefficients so that one register holds every lower butterfly input
// and the other every upper one:
//   len 8: 128-bit halves exchanged     x = [0-7, 16-23]       y = [8-15, 24-31]
//   len 4: 64-bit units interleaved     x = [0-3, 8-11 | ...]  y = [4-7, 12-15 | ...]
//   len 2: 32-bit units interleaved     x = [0-1, 4-5, ...]    y = [2-3, 6-7, ...]
// Each regrouping is its own inverse, so the block returns to standard order
// by applying them again in reverse. In every arrangement lane i of x holds
// coefficient 32b + 2*len*(i / len) + i % len, so its zeta is number
// 128/len + 16b/len + i/len (forward) or 256/len - 1 - 16b/len - i/len (inverse).
#include "mlkem/arith.hpp"

#if defined(__x86_64__)

#include "mlkem/ntt_tables.hpp"
#include "mlkem/simd_avx2.hpp"

namespace korvix::mlkem::detail::avx2 {
namespace {

using namespace korvix::mlkem::avx2;

// A zeta in Montgomery form with its companion, per lane.
struct alignas(32) LaneFactors {
    std::array<std::int16_t, 128> z;   // 8 blocks x 16 lanes
    std::array<std::int16_t, 128> zq;  // z * q^-1 mod 2^16
};

constexpr unsigned zeta_index(unsigned len, unsigned block, unsigned lane, bool inverse) noexcept {
    const unsigned offset = 16 * block / len + lane / len;
    return inverse ? 256 / len - 1 - offset : 128 / len + offset;
}

constexpr LaneFactors lane_factors(unsigned len, bool inverse) noexcept {
    LaneFactors t{};
    for (unsigned b = 0; b < 8; ++b) {
        for (unsigned i = 0; i < 16; ++i) {
            t.z[16 * b + i] = to_montgomery(kZetaTable[zeta_index(len, b, i, inverse)]);
            t.zq[16 * b + i] = montgomery_companion(t.z[16 * b + i]);
        }
    }
    return t;
}

constexpr LaneFactors kForward8 = lane_factors(8, false);
constexpr LaneFactors kForward4 = lane_factors(4, false);
constexpr LaneFactors kForward2 = lane_factors(2, false);
constexpr LaneFactors kInverse8 = lane_factors(8, true);
constexpr LaneFactors kInverse4 = lane_factors(4, true);
constexpr LaneFactors kInverse2 = lane_factors(2, true);

// Every zeta in Montgomery form with its companion, for the layers that use
// one zeta for a whole register.
struct ZetaFactors {
    std::array<std::int16_t, 128> z;
    std::array<std::int16_t, 128> zq;
};
constexpr ZetaFactors make_zeta_factors() noexcept {
    ZetaFactors t{};
    for (unsigned i = 0; i < 128; ++i) {
        t.z[i] = to_montgomery(kZetaTable[i]);
        t.zq[i] = montgomery_companion(t.z[i]);
    }
    return t;
}
constexpr ZetaFactors kZetaFactors = make_zeta_factors();

struct Factor {
    __m256i z, zq;
};
KORVIX_AVX2 inline Factor zeta(unsigned i) noexcept {
    return {splat(kZetaFactors.z[i]), splat(kZetaFactors.zq[i])};
}
KORVIX_AVX2 inline Factor lanes(const LaneFactors& t, unsigned block) noexcept {
    return {load(&t.z[16 * block]), load(&t.zq[16 * block])};
}
KORVIX_AVX2 inline Factor constant(std::int16_t mont) noexcept {
    return {splat(mont), splat(montgomery_companion(mont))};
}

// Cooley-Tukey: (lo, hi) -> (lo + zeta*hi, lo - zeta*hi); zeta*hi in (-q, q),
// so the bound on |lo| and |hi| grows by q.
KORVIX_AVX2 inline void butterfly(__m256i& lo, __m256i& hi, Factor w) noexcept {
    const __m256i t = mont_mul_const(hi, w.z, w.zq);
    hi = _mm256_sub_epi16(lo, t);
    lo = _mm256_add_epi16(lo, t);
}

// Gentleman-Sande: (lo, hi) -> (lo + hi, zeta*(hi - lo)); the second in (-q, q).
KORVIX_AVX2 inline void butterfly_inverse(__m256i& lo, __m256i& hi, Factor w) noexcept {
    const __m256i t = lo;
    lo = _mm256_add_epi16(t, hi);
    hi = mont_mul_const(_mm256_sub_epi16(hi, t), w.z, w.zq);
}

// The three regroupings of a block (each its own inverse; see the top).
KORVIX_AVX2 inline void swap128(__m256i& a, __m256i& b) noexcept {
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
    b = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
}
KORVIX_AVX2 inline void swap64(__m256i& a, __m256i& b) noexcept {
    const __m256i x = _mm256_unpacklo_epi64(a, b);
    b = _mm256_unpackhi_epi64(a, b);
    a = x;
}
KORVIX_AVX2 inline void swap32(__m256i& a, __m256i& b) noexcept {
    const __m256i x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    a = x;
}

// Forward layers 128, 64, 32 on the column starting at coefficient col.
// Canonical in; |v| < 4q out.
KORVIX_AVX2 void forward_column(std::int16_t* c) noexcept {
    __m256i v[8];
    for (unsigned k = 0; k < 8; ++k) v[k] = load(c + 32 * k);
    for (unsigned k = 0; k < 4; ++k) butterfly(v[k], v[k + 4], zeta(1));
    for (unsigned k : {0u, 1u, 4u, 5u}) butterfly(v[k], v[k + 2], zeta(2 + k / 4));
    for (unsigned k = 0; k < 8; k += 2) butterfly(v[k], v[k + 1], zeta(4 + k / 2));
    for (unsigned k = 0; k < 8; ++k) store(c + 32 * k, v[k]);
}

// Forward layers 16, 8, 4, 2 on block b (|v| < 4q in, < 8q before the final
// reduction), leaving canonical coefficients in standard order.
KORVIX_AVX2 void forward_block(std::int16_t* c, unsigned b) noexcept {
    __m256i x = load(c), y = load(c + 16);
    butterfly(x, y, zeta(8 + b));
    swap128(x, y);
    butterfly(x, y, lanes(kForward8, b));
    swap64(x, y);
    butterfly(x, y, lanes(kForward4, b));
    swap32(x, y);
    butterfly(x, y, lanes(kForward2, b));
    x = caddq(barrett(x));
    y = caddq(barrett(y));
    swap32(x, y);
    swap64(x, y);
    swap128(x, y);
    store(c, x);
    store(c + 16, y);
}

// Inverse layers 2, 4, 8, 16 on block b: canonical in; the sums of layer 8
// (< 8q) are brought to [-(q-1)/2, (q-1)/2], so |v| < 2q out.
KORVIX_AVX2 void inverse_block(std::int16_t* c, unsigned b) noexcept {
    __m256i x = load(c), y = load(c + 16);
    swap128(x, y);
    swap64(x, y);
    swap32(x, y);
    butterfly_inverse(x, y, lanes(kInverse2, b));
    swap32(x, y);
    butterfly_inverse(x, y, lanes(kInverse4, b));
    swap64(x, y);
    butterfly_inverse(x, y, lanes(kInverse8, b));
    x = barrett(x);
    y = barrett(y);
    swap128(x, y);
    butterfly_inverse(x, y, zeta(15 - b));
    store(c, x);
    store(c + 16, y);
}

// Inverse layers 32, 64 (|v| < 8q out) and the last layer merged with the
// factor 128^-1, on the column starting at c; canonical out.
KORVIX_AVX2 void inverse_column(std::int16_t* c) noexcept {
    constexpr std::int16_t kScale = to_montgomery(kNInv);
    constexpr std::int16_t kScaleZeta1 = to_montgomery(kNInvZeta1);
    __m256i v[8];
    for (unsigned k = 0; k < 8; ++k) v[k] = load(c + 32 * k);
    for (unsigned k = 0; k < 8; k += 2) butterfly_inverse(v[k], v[k + 1], zeta(7 - k / 2));
    for (unsigned k : {0u, 1u, 4u, 5u}) butterfly_inverse(v[k], v[k + 2], zeta(3 - k / 4));
    const Factor scale = constant(kScale), scale_zeta = constant(kScaleZeta1);
    for (unsigned k = 0; k < 4; ++k) {
        const __m256i sum = _mm256_add_epi16(v[k], v[k + 4]);
        const __m256i diff = _mm256_sub_epi16(v[k + 4], v[k]);
        store(c + 32 * k, caddq(mont_mul_const(sum, scale.z, scale.zq)));
        store(c + 32 * (k + 4), caddq(mont_mul_const(diff, scale_zeta.z, scale_zeta.zq)));
    }
}

KORVIX_AVX2 inline std::int16_t* lanes_of(Polynomial& f) noexcept {
    return reinterpret_cast<std::int16_t*>(f.c.data());
}
KORVIX_AVX2 inline const std::int16_t* lanes_of(const Polynomial& f) noexcept {
    return reinterpret_cast<const std::int16_t*>(f.c.data());
}

// Per pair k of coefficients: gamma_k (Montgomery form) on the even lane,
// zero on the odd lane, so that one product serves the whole register.
struct alignas(32) GammaLanes {
    std::array<std::int16_t, 256> g, gq;
};
constexpr GammaLanes make_gamma_lanes() noexcept {
    GammaLanes t{};
    for (unsigned k = 0; k < 128; ++k) {
        t.g[2 * k] = kGammaMont[k];
        t.gq[2 * k] = montgomery_companion(kGammaMont[k]);
    }
    return t;
}
constexpr GammaLanes kGammaLanes = make_gamma_lanes();

}  // namespace

KORVIX_AVX2 void ntt(Polynomial& f) noexcept {
    std::int16_t* c = lanes_of(f);
    forward_column(c);
    forward_column(c + 16);
    for (unsigned b = 0; b < 8; ++b) forward_block(c + 32 * b, b);
}

KORVIX_AVX2 void ntt_inverse(Polynomial& f) noexcept {
    std::int16_t* c = lanes_of(f);
    for (unsigned b = 0; b < 8; ++b) inverse_block(c + 32 * b, b);
    inverse_column(c);
    inverse_column(c + 16);
}

KORVIX_AVX2 void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept {
    const Factor one = constant(1);
    for (std::size_t i = 0; i < kN; i += 16) {
        store(&acc[i], mont_mul_const(load(lanes_of(f) + i), one.z, one.zq));
    }
}

// The same Montgomery products as the portable code, two pairs per 32-bit
// unit: with b' = g with the coefficients of each pair swapped,
//   p = f*g  gives a0*b0 (even lane), a1*b1 (odd lane),
//   x = f*b' gives a0*b1 (even lane), a1*b0 (odd lane);
// the odd result is x_even + x_odd, the even one p_even + gamma * p_odd.
KORVIX_AVX2 void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    const __m256i swap_pairs =
        _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                         14, 15, 12, 13);
    for (std::size_t i = 0; i < kN; i += 16) {
        const __m256i a = load(lanes_of(f) + i), b = load(lanes_of(g) + i);
        const __m256i p = mont_mul(a, b);
        const __m256i x = mont_mul(a, _mm256_shuffle_epi8(b, swap_pairs));
        const __m256i odd = _mm256_add_epi16(x, _mm256_slli_epi32(x, 16));
        const __m256i twisted =
            mont_mul_const(_mm256_srli_epi32(p, 16), load(&kGammaLanes.g[i]), load(&kGammaLanes.gq[i]));
        const __m256i even = _mm256_add_epi16(p, twisted);
        const __m256i sum = _mm256_blend_epi16(even, odd, 0xAA);
        store(&acc[i], _mm256_add_epi16(load(&acc[i]), sum));
    }
}

KORVIX_AVX2 void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept {
    const Factor r2 = constant(kMontR2);
    for (std::size_t i = 0; i < kN; i += 16) {
        store(lanes_of(out) + i, caddq(mont_mul_const(load(&acc[i]), r2.z, r2.zq)));
    }
}

}  // namespace korvix::mlkem::detail::avx2

#endif  // __x86_64__
