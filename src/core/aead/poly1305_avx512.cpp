// Poly1305 eight blocks at a time on 512-bit registers (AVX-512 F), for runs
// of at least Poly1305::kWideMin blocks. Compiled for its target with
// function attributes; only reached through the AVX-512 ChaCha20 backend.
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC bug 105593, see gcm_vaes512.cpp
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KORVIX_POLY_TARGET KORVIX_TARGET_AVX512

namespace korvix::aead::detail {

namespace {

using V = __m512i;
constexpr unsigned W = 8;

KORVIX_INLINE KORVIX_POLY_TARGET V mul(V a, V b) noexcept { return _mm512_mul_epu32(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V add(V a, V b) noexcept { return _mm512_add_epi64(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V and_(V a, V b) noexcept { return _mm512_and_si512(a, b); }
KORVIX_INLINE KORVIX_POLY_TARGET V or_(V a, V b) noexcept { return _mm512_or_si512(a, b); }
template <int N>
KORVIX_INLINE KORVIX_POLY_TARGET V shr(V a) noexcept {
    return _mm512_srli_epi64(a, N);
}
template <int N>
KORVIX_INLINE KORVIX_POLY_TARGET V shl(V a) noexcept {
    return _mm512_slli_epi64(a, N);
}
KORVIX_INLINE KORVIX_POLY_TARGET V set1(std::uint64_t x) noexcept {
    return _mm512_set1_epi64(static_cast<long long>(x));
}
KORVIX_INLINE KORVIX_POLY_TARGET V from_lanes(const std::uint64_t* x) noexcept { return _mm512_loadu_si512(x); }
KORVIX_INLINE KORVIX_POLY_TARGET std::uint64_t hsum(V x) noexcept {
    return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(x));
}
// Blocks 0..7 as lanes 0, 4, 1, 5, 2, 6, 3, 7: unpacking pairs the 128-bit parts.
KORVIX_INLINE KORVIX_POLY_TARGET void load_blocks(const std::uint8_t* p, V& lo, V& hi) noexcept {
    const V a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
    lo = _mm512_unpacklo_epi64(a, b), hi = _mm512_unpackhi_epi64(a, b);
}

#include "aead/poly1305_simd.inc"

}  // namespace

void poly1305_blocks_avx512(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept {
    poly_simd::poly_blocks_wide(mac, p, n);
}

}  // namespace korvix::aead::detail

#endif  // __x86_64__
