// The NTT, its inverse and the base-case products on AVX2 (16 lanes of 16
// bits): ntt_simd.inc on 256-bit registers. A block is 32 coefficients; its
// regroupings are
//   len 16: none (x, y are the block's two halves)
//   len 8:  128-bit halves exchanged     x = [0-7, 16-23]       y = [8-15, 24-31]
//   len 4:  64-bit units interleaved     x = [0-3, 8-11 | ...]  y = [4-7, 12-15 | ...]
//   len 2:  32-bit units interleaved     x = [0-1, 4-5, ...]    y = [2-3, 6-7, ...]
#include "mlkem/arith.hpp"

#if defined(__x86_64__)

#include "mlkem/ntt_tables.hpp"
#include "mlkem/simd_avx2.hpp"

#define KORVIX_SIMD KORVIX_TARGET_AVX2

namespace korvix::mlkem::detail::avx2 {
namespace {

using namespace korvix::mlkem::avx2;
using V = __m256i;
constexpr unsigned kW = 16;

template <unsigned Len>
KORVIX_TARGET_AVX2 inline void regroup(V& a, V& b) noexcept {
    V x;
    if constexpr (Len == 16) {
        return;
    } else if constexpr (Len == 8) {
        x = _mm256_permute2x128_si256(a, b, 0x20);
        b = _mm256_permute2x128_si256(a, b, 0x31);
    } else if constexpr (Len == 4) {
        x = _mm256_unpacklo_epi64(a, b);
        b = _mm256_unpackhi_epi64(a, b);
    } else {
        static_assert(Len == 2);
        x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
        b = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
    }
    a = x;
}

KORVIX_TARGET_AVX2 inline V swap_pairs(V v) noexcept {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Odd lane of each pair: the sum of the pair. Even lane: anything.
KORVIX_TARGET_AVX2 inline V odd_from_pair_sum(V v) noexcept { return _mm256_add_epi16(v, _mm256_slli_epi32(v, 16)); }
// Even lane of each pair: the odd lane's value. Odd lane: zero.
KORVIX_TARGET_AVX2 inline V even_lanes_from_odd(V v) noexcept { return _mm256_srli_epi32(v, 16); }
KORVIX_TARGET_AVX2 inline V blend_odd(V even, V odd) noexcept { return _mm256_blend_epi16(even, odd, 0xAA); }

#include "mlkem/ntt_simd.inc"

}  // namespace

KORVIX_TARGET_AVX2 void ntt(Polynomial& f) noexcept { simd_ntt(f); }
KORVIX_TARGET_AVX2 void ntt_inverse(Polynomial& f) noexcept { simd_ntt_inverse(f); }
KORVIX_TARGET_AVX2 void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    simd_basemul_accumulate(f, g, acc);
}

KORVIX_TARGET_AVX2 void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept {
    const Factor one = constant(1);
    for (std::size_t i = 0; i < kN; i += kW) store(&acc[i], mont_mul_const(load(lanes_of(f) + i), one.z, one.zq));
}

KORVIX_TARGET_AVX2 void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept {
    const Factor r2 = constant(kMontR2);
    for (std::size_t i = 0; i < kN; i += kW) {
        store(lanes_of(out) + i, caddq(mont_mul_const(load(&acc[i]), r2.z, r2.zq)));
    }
}

}  // namespace korvix::mlkem::detail::avx2

#endif  // __x86_64__
