// Bench only (bench_arith): not part of the engine, whose AVX-512 lattice
// backend keeps the AVX2 transforms, which made whole operations faster.
//
// The NTT, its inverse and the base-case products on AVX-512 F/BW (32 lanes
// of 16 bits): ntt_simd.inc on 512-bit registers. A block is 64
// coefficients; its regroupings are
//   len 16: 256-bit halves exchanged     x = [0-15, 32-47]            y = [16-31, 48-63]
//   len 8:  128-bit units interleaved    x = [0-7, 16-23, 32-39, ...] y = [8-15, 24-31, ...]
//   len 4:  64-bit units interleaved     (within 128-bit units, as on AVX2)
//   len 2:  32-bit units interleaved
#include "mlkem/arith.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/targets.hpp"
#include "mlkem/ntt_tables.hpp"

// GCC 12's AVX-512 intrinsics headers start some results from an
// _mm*_undefined_*() register on purpose and then warn about it once inlined
// here (GCC bug 105593): a false positive, as in aead/gcm_vaes512.cpp.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KORVIX_SIMD KORVIX_TARGET_AVX512

namespace korvix::mlkem::detail::avx512 {
namespace {

using V = __m512i;
constexpr unsigned kW = 32;
constexpr std::int16_t kQ16 = static_cast<std::int16_t>(kQ);

// The lane operations of simd_avx2.hpp on 512-bit registers.
KORVIX_SIMD inline V load(const void* p) noexcept { return _mm512_loadu_si512(p); }
KORVIX_SIMD inline void store(void* p, V v) noexcept { _mm512_storeu_si512(p, v); }
KORVIX_SIMD inline V splat(std::int16_t x) noexcept { return _mm512_set1_epi16(x); }
KORVIX_SIMD inline V add(V a, V b) noexcept { return _mm512_add_epi16(a, b); }
KORVIX_SIMD inline V sub(V a, V b) noexcept { return _mm512_sub_epi16(a, b); }
KORVIX_SIMD inline V mont_mul(V a, V b) noexcept {
    const V t = _mm512_mullo_epi16(_mm512_mullo_epi16(a, b), splat(kQInv16));
    return sub(_mm512_mulhi_epi16(a, b), _mm512_mulhi_epi16(t, splat(kQ16)));
}
KORVIX_SIMD inline V mont_mul_const(V a, V b, V b_qinv) noexcept {
    const V t = _mm512_mullo_epi16(a, b_qinv);
    return sub(_mm512_mulhi_epi16(a, b), _mm512_mulhi_epi16(t, splat(kQ16)));
}
KORVIX_SIMD inline V barrett(V x) noexcept {
    const V t = _mm512_srai_epi16(add(_mm512_mulhi_epi16(x, splat(kBarrettRound26)), splat(512)), 10);
    return sub(x, _mm512_mullo_epi16(t, splat(kQ16)));
}
KORVIX_SIMD inline V caddq(V x) noexcept { return add(x, _mm512_and_si512(_mm512_srai_epi16(x, 15), splat(kQ16))); }

template <unsigned Len>
KORVIX_SIMD inline void regroup(V& a, V& b) noexcept {
    V x;
    if constexpr (Len == 16) {
        x = _mm512_shuffle_i64x2(a, b, 0x44);
        b = _mm512_shuffle_i64x2(a, b, 0xEE);
    } else if constexpr (Len == 8) {
        x = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), b);
        b = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15), b);
    } else if constexpr (Len == 4) {
        x = _mm512_unpacklo_epi64(a, b);
        b = _mm512_unpackhi_epi64(a, b);
    } else {
        static_assert(Len == 2);
        x = _mm512_mask_blend_epi32(0xAAAA, a, _mm512_slli_epi64(b, 32));
        b = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(a, 32), b);
    }
    a = x;
}

KORVIX_SIMD inline V swap_pairs(V v) noexcept {
    return _mm512_shuffle_epi8(
        v, _mm512_broadcast_i32x4(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13)));
}
KORVIX_SIMD inline V odd_from_pair_sum(V v) noexcept { return add(v, _mm512_slli_epi32(v, 16)); }
KORVIX_SIMD inline V even_lanes_from_odd(V v) noexcept { return _mm512_srli_epi32(v, 16); }
KORVIX_SIMD inline V blend_odd(V even, V odd) noexcept { return _mm512_mask_blend_epi16(0xAAAAAAAAu, even, odd); }

#include "mlkem/ntt_simd.inc"

}  // namespace

KORVIX_SIMD void ntt(Polynomial& f) noexcept { simd_ntt(f); }
KORVIX_SIMD void ntt_inverse(Polynomial& f) noexcept { simd_ntt_inverse(f); }
KORVIX_SIMD void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    simd_basemul_accumulate(f, g, acc);
}

}  // namespace korvix::mlkem::detail::avx512

#endif  // __x86_64__
