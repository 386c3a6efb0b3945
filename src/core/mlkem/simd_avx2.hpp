// Shared AVX2 lane arithmetic for the vector lattice code: 16 signed 16-bit
// lanes per register, the vector twins of field.hpp's scalar functions (same
// formulas, same results lane by lane). Only for translation units whose
// functions carry KORVIX_TARGET_AVX2 and run when arith_backend_available(Avx2).
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "base/targets.hpp"
#include "mlkem/field.hpp"

namespace korvix::mlkem::avx2 {

KORVIX_TARGET_AVX2 inline __m256i load(const void* p) noexcept {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
KORVIX_TARGET_AVX2 inline void store(void* p, __m256i v) noexcept { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
KORVIX_TARGET_AVX2 inline __m256i splat(std::int16_t x) noexcept { return _mm256_set1_epi16(x); }
KORVIX_TARGET_AVX2 inline __m256i add(__m256i a, __m256i b) noexcept { return _mm256_add_epi16(a, b); }
KORVIX_TARGET_AVX2 inline __m256i sub(__m256i a, __m256i b) noexcept { return _mm256_sub_epi16(a, b); }

// montgomery_mul on every lane: a * b * 2^-16 mod q, in (-q, q) when |a * b| < q * 2^15.
KORVIX_TARGET_AVX2 inline __m256i mont_mul(__m256i a, __m256i b) noexcept {
    const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), splat(kQInv16));
    return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, splat(static_cast<std::int16_t>(kQ))));
}

// montgomery_mul by a fixed b whose product with q^-1 (mod 2^16) is given:
// one multiplication fewer. b_qinv = b * kQInv16 mod 2^16.
KORVIX_TARGET_AVX2 inline __m256i mont_mul_const(__m256i a, __m256i b, __m256i b_qinv) noexcept {
    const __m256i t = _mm256_mullo_epi16(a, b_qinv);
    return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, splat(static_cast<std::int16_t>(kQ))));
}

// barrett_centered on every lane: any 16-bit x to [-(q-1)/2, (q-1)/2].
KORVIX_TARGET_AVX2 inline __m256i barrett(__m256i x) noexcept {
    __m256i t = _mm256_mulhi_epi16(x, splat(kBarrettRound26));
    t = _mm256_srai_epi16(_mm256_add_epi16(t, splat(512)), 10);
    return _mm256_sub_epi16(x, _mm256_mullo_epi16(t, splat(static_cast<std::int16_t>(kQ))));
}

// caddq on every lane: (-q, q) to canonical.
KORVIX_TARGET_AVX2 inline __m256i caddq(__m256i x) noexcept {
    return _mm256_add_epi16(x, _mm256_and_si256(_mm256_srai_epi16(x, 15), splat(static_cast<std::int16_t>(kQ))));
}

// csubq on every lane: [0, 2q) to canonical.
KORVIX_TARGET_AVX2 inline __m256i csubq(__m256i x) noexcept {
    return caddq(_mm256_sub_epi16(x, splat(static_cast<std::int16_t>(kQ))));
}

}  // namespace korvix::mlkem::avx2

#endif  // __x86_64__
