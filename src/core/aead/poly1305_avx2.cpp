// Poly1305 four blocks at a time on 256-bit registers (AVX2), for runs of
// at least Poly1305::kWideMin blocks. Compiled for its target with function
// attributes; only reached through the AVX2 and AVX-512 ChaCha20 backends.
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define KORVIX_POLY_TARGET KORVIX_TARGET_AVX2

namespace korvix::aead::detail {

namespace {

using V = __m256i;
constexpr unsigned W = 4;

KORVIX_INLINE KORVIX_POLY_TARGET V mul(V a, V b) noexcept { return _mm256_mul_epu32(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V add(V a, V b) noexcept { return _mm256_add_epi64(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V and_(V a, V b) noexcept { return _mm256_and_si256(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V or_(V a, V b) noexcept { return _mm256_or_si256(a, b); }
template <int N>
KORVIX_INLINE KORVIX_POLY_TARGET V shr(V a) noexcept {
    return _mm256_srli_epi64(a, N);
}
template <int N>
KORVIX_INLINE KORVIX_POLY_TARGET V shl(V a) noexcept {
    return _mm256_slli_epi64(a, N);
}
KORVIX_INLINE KORVIX_POLY_TARGET V set1(std::uint64_t x) noexcept {
    return _mm256_set1_epi64x(static_cast<long long>(x));
}
KORVIX_INLINE KORVIX_POLY_TARGET V from_lanes(const std::uint64_t* x) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(x));
}
KORVIX_INLINE KORVIX_POLY_TARGET std::uint64_t hsum(V x) noexcept {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}
// Blocks 0..3 as lanes 0, 2, 1, 3: unpacking pairs the 128-bit halves.
KORVIX_INLINE KORVIX_POLY_TARGET void load_blocks(const std::uint8_t* p, V& lo, V& hi) noexcept {
    const V a = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
    const V b = _mm256_loadu_si256(reinterpret_cast<const V*>(p + 32));
    lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
}

#include "aead/poly1305_simd.inc"

}  // namespace

void poly1305_blocks_avx2(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept {
    poly_simd::poly_blocks_wide(mac, p, n);
}

}  // namespace korvix::aead::detail

#endif  // __x86_64__
