// Keccak-f[1600] on x86-64 vectors: lane i of W states sits in one register
// (W = 4 in ymm, 8 in zmm; AVX-512 also runs a single state in the low lanes
// of xmm registers). Each function carries its own target attribute and is
// only called when keccak_backend_available() says so.
//
// The round is written once (KORVIX_KECCAK_VROUND) over four operations that
// each backend defines in its own namespace (AVX-512 for all three widths):
//   x5(a, b, c, d, e)  a ^ b ^ c ^ d ^ e            (theta's column parity)
//   x2(a, b)           a ^ b
//   rol<n>(a)          rotate each 64-bit lane left by n
//   chi(a, b, c)       a ^ (~b & c)                   (FIPS 202 Algorithm 3)
// AVX2 builds them from shifts, ANDN and XOR; AVX-512 has VPROLQ and
// VPTERNLOGQ, so each is one or two instructions.
#include "keccak/keccak_backends.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "base/targets.hpp"
#include "keccak/round_constants.hpp"

// GCC 12's AVX-512 headers build broadcasts from _mm*_undefined_*() values
// and then warn about them once inlined (GCC bug 105593): a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One round (theta, rho, pi, chi, iota) from the lane set A into the lane set
// E, as in the portable permutation but without lane complementing (the
// vector units have and-not). Output row Y of chi takes, at column X, the
// lane (3 * (Y - 3X) mod 5, X) after theta, rotated by its FIPS 202 Table 2
// offset. Theta's D[x] = C[x - 1] ^ rol(C[x + 1], 1) is made by theta_d and
// applied by theta(a, d): AVX2 forms D once (one XOR per lane), AVX-512
// keeps the two terms apart and folds both into each lane with one
// three-input XOR (VPTERNLOGQ), which saves the five XORs forming D.
#define KORVIX_KECCAK_VROUND(A, E, rc)              \
    do {                                            \
        c0 = x5(A##00, A##01, A##02, A##03, A##04); \
        c1 = x5(A##10, A##11, A##12, A##13, A##14); \
        c2 = x5(A##20, A##21, A##22, A##23, A##24); \
        c3 = x5(A##30, A##31, A##32, A##33, A##34); \
        c4 = x5(A##40, A##41, A##42, A##43, A##44); \
        d0 = theta_d(c4, rol<1>(c1));               \
        d1 = theta_d(c0, rol<1>(c2));               \
        d2 = theta_d(c1, rol<1>(c3));               \
        d3 = theta_d(c2, rol<1>(c4));               \
        d4 = theta_d(c3, rol<1>(c0));               \
        b0 = theta(A##00, d0);                      \
        b1 = rol<44>(theta(A##11, d1));             \
        b2 = rol<43>(theta(A##22, d2));             \
        b3 = rol<21>(theta(A##33, d3));             \
        b4 = rol<14>(theta(A##44, d4));             \
        E##00 = x2(chi(b0, b1, b2), splat(rc));     \
        E##10 = chi(b1, b2, b3);                    \
        E##20 = chi(b2, b3, b4);                    \
        E##30 = chi(b3, b4, b0);                    \
        E##40 = chi(b4, b0, b1);                    \
        b0 = rol<28>(theta(A##30, d3));             \
        b1 = rol<20>(theta(A##41, d4));             \
        b2 = rol<3>(theta(A##02, d0));              \
        b3 = rol<45>(theta(A##13, d1));             \
        b4 = rol<61>(theta(A##24, d2));             \
        E##01 = chi(b0, b1, b2);                    \
        E##11 = chi(b1, b2, b3);                    \
        E##21 = chi(b2, b3, b4);                    \
        E##31 = chi(b3, b4, b0);                    \
        E##41 = chi(b4, b0, b1);                    \
        b0 = rol<1>(theta(A##10, d1));              \
        b1 = rol<6>(theta(A##21, d2));              \
        b2 = rol<25>(theta(A##32, d3));             \
        b3 = rol<8>(theta(A##43, d4));              \
        b4 = rol<18>(theta(A##04, d0));             \
        E##02 = chi(b0, b1, b2);                    \
        E##12 = chi(b1, b2, b3);                    \
        E##22 = chi(b2, b3, b4);                    \
        E##32 = chi(b3, b4, b0);                    \
        E##42 = chi(b4, b0, b1);                    \
        b0 = rol<27>(theta(A##40, d4));             \
        b1 = rol<36>(theta(A##01, d0));             \
        b2 = rol<10>(theta(A##12, d1));             \
        b3 = rol<15>(theta(A##23, d2));             \
        b4 = rol<56>(theta(A##34, d3));             \
        E##03 = chi(b0, b1, b2);                    \
        E##13 = chi(b1, b2, b3);                    \
        E##23 = chi(b2, b3, b4);                    \
        E##33 = chi(b3, b4, b0);                    \
        E##43 = chi(b4, b0, b1);                    \
        b0 = rol<62>(theta(A##20, d2));             \
        b1 = rol<55>(theta(A##31, d3));             \
        b2 = rol<39>(theta(A##42, d4));             \
        b3 = rol<41>(theta(A##03, d0));             \
        b4 = rol<2>(theta(A##14, d1));              \
        E##04 = chi(b0, b1, b2);                    \
        E##14 = chi(b1, b2, b3);                    \
        E##24 = chi(b2, b3, b4);                    \
        E##34 = chi(b3, b4, b0);                    \
        E##44 = chi(b4, b0, b1);                    \
    } while (0)

// The whole permutation of `s` (a KeccakMulti whose lane rows are one vector
// each): 25 loads, 24 rounds ping-ponging between the sets a and e, 25 stores.
// The three steps are also macros of their own, for the single-state absorb
// that keeps the lanes in registers from one block to the next.
#define KORVIX_KECCAK_VLOAD(s)                                                        \
    V a00 = ld(s, 0), a10 = ld(s, 1), a20 = ld(s, 2), a30 = ld(s, 3), a40 = ld(s, 4); \
    V a01 = ld(s, 5), a11 = ld(s, 6), a21 = ld(s, 7), a31 = ld(s, 8), a41 = ld(s, 9); \
    V a02 = ld(s, 10), a12 = ld(s, 11), a22 = ld(s, 12), a32 = ld(s, 13);             \
    V a42 = ld(s, 14), a03 = ld(s, 15), a13 = ld(s, 16), a23 = ld(s, 17);             \
    V a33 = ld(s, 18), a43 = ld(s, 19), a04 = ld(s, 20), a14 = ld(s, 21);             \
    V a24 = ld(s, 22), a34 = ld(s, 23), a44 = ld(s, 24);                              \
    V e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42;      \
    V e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;                               \
    V b0, b1, b2, b3, b4, c0, c1, c2, c3, c4;                                         \
    D d0, d1, d2, d3, d4

#define KORVIX_KECCAK_VROUNDS()                                 \
    for (std::size_t round = 0; round < 24; round += 2) {       \
        KORVIX_KECCAK_VROUND(a, e, kRoundConstants[round]);     \
        KORVIX_KECCAK_VROUND(e, a, kRoundConstants[round + 1]); \
    }

#define KORVIX_KECCAK_VSTORE(s)                                                     \
    st(s, 0, a00), st(s, 1, a10), st(s, 2, a20), st(s, 3, a30), st(s, 4, a40);      \
    st(s, 5, a01), st(s, 6, a11), st(s, 7, a21), st(s, 8, a31), st(s, 9, a41);      \
    st(s, 10, a02), st(s, 11, a12), st(s, 12, a22), st(s, 13, a32), st(s, 14, a42); \
    st(s, 15, a03), st(s, 16, a13), st(s, 17, a23), st(s, 18, a33), st(s, 19, a43); \
    st(s, 20, a04), st(s, 21, a14), st(s, 22, a24), st(s, 23, a34), st(s, 24, a44)

#define KORVIX_KECCAK_VPERMUTE(s) \
    do {                          \
        KORVIX_KECCAK_VLOAD(s);   \
        KORVIX_KECCAK_VROUNDS()   \
        KORVIX_KECCAK_VSTORE(s);  \
    } while (0)

namespace korvix::detail {

// A KeccakX4View with its stride fixed at compile time (4 or 8), so that
// the row addresses are constant offsets.
template <std::size_t Stride>
struct Rows4 {
    std::uint64_t* rows;
    std::uint64_t* at(int i) const noexcept { return rows + static_cast<std::size_t>(i) * Stride; }
};

namespace avx2 {

using V = __m256i;

KORVIX_INLINE KORVIX_TARGET_AVX2 V ld(Rows4<4> s, int i) noexcept {
    return _mm256_load_si256(reinterpret_cast<const V*>(s.at(i)));
}
KORVIX_INLINE KORVIX_TARGET_AVX2 void st(Rows4<4> s, int i, V v) noexcept {
    _mm256_store_si256(reinterpret_cast<V*>(s.at(i)), v);
}
KORVIX_INLINE KORVIX_TARGET_AVX2 V ld(Rows4<8> s, int i) noexcept {
    return _mm256_load_si256(reinterpret_cast<const V*>(s.at(i)));
}
KORVIX_INLINE KORVIX_TARGET_AVX2 void st(Rows4<8> s, int i, V v) noexcept {
    _mm256_store_si256(reinterpret_cast<V*>(s.at(i)), v);
}
KORVIX_INLINE KORVIX_TARGET_AVX2 V splat(std::uint64_t x) noexcept {
    return _mm256_set1_epi64x(static_cast<long long>(x));
}
KORVIX_INLINE KORVIX_TARGET_AVX2 V x2(V a, V b) noexcept { return _mm256_xor_si256(a, b); }
KORVIX_INLINE KORVIX_TARGET_AVX2 V x5(V a, V b, V c, V d, V e) noexcept { return x2(x2(x2(a, b), x2(c, d)), e); }
KORVIX_INLINE KORVIX_TARGET_AVX2 V chi(V a, V b, V c) noexcept { return x2(a, _mm256_andnot_si256(b, c)); }
using D = V;
KORVIX_INLINE KORVIX_TARGET_AVX2 D theta_d(V left, V right) noexcept { return x2(left, right); }
KORVIX_INLINE KORVIX_TARGET_AVX2 V theta(V a, D d) noexcept { return x2(a, d); }
// Rotations by 8 and 56 are byte moves: one shuffle instead of two shifts and an OR.
template <int N>
KORVIX_INLINE KORVIX_TARGET_AVX2 V rol(V a) noexcept {
    if constexpr (N == 8) {
        const V m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4, 5, 6, 15,
                                     8, 9, 10, 11, 12, 13, 14);
        return _mm256_shuffle_epi8(a, m);
    } else if constexpr (N == 56) {
        const V m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7, 0, 9,
                                     10, 11, 12, 13, 14, 15, 8);
        return _mm256_shuffle_epi8(a, m);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(a, N), _mm256_srli_epi64(a, 64 - N));
    }
}

// Lane i of four consecutive states at stride `stride`.
KORVIX_INLINE KORVIX_TARGET_AVX2 V row(const std::uint64_t* lanes, std::size_t stride, std::size_t i) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(lanes + i * stride));
}

}  // namespace avx2

template <std::size_t Stride>
KORVIX_TARGET_AVX2 void x4_avx2_rows(Rows4<Stride> s) noexcept {
    using namespace avx2;
    KORVIX_KECCAK_VPERMUTE(s);
}

KORVIX_TARGET_AVX2 void keccak_f1600_x4_avx2(KeccakX4View s) noexcept {
    if (s.stride == 4) return x4_avx2_rows(Rows4<4>{s.rows});
    x4_avx2_rows(Rows4<8>{s.rows});
}

// Rows r0..r3 hold lanes i..i+3 of the four states; the unpacks pair them
// within 128-bit halves and the half permutes finish the 4 x 4 transpose.
KORVIX_TARGET_AVX2 void keccak_extract_words_avx2(const std::uint64_t* lanes, std::size_t stride, std::size_t words,
                                                  std::uint8_t* const* out) noexcept {
    using avx2::row;
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        const __m256i r0 = row(lanes, stride, i), r1 = row(lanes, stride, i + 1);
        const __m256i r2 = row(lanes, stride, i + 2), r3 = row(lanes, stride, i + 3);
        const __m256i a = _mm256_unpacklo_epi64(r0, r1), b = _mm256_unpackhi_epi64(r0, r1);
        const __m256i c = _mm256_unpacklo_epi64(r2, r3), d = _mm256_unpackhi_epi64(r2, r3);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * i), _mm256_permute2x128_si256(a, c, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * i), _mm256_permute2x128_si256(b, d, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * i), _mm256_permute2x128_si256(a, c, 0x31));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + 8 * i), _mm256_permute2x128_si256(b, d, 0x31));
    }
    for (; i < words; ++i) {
        for (std::size_t w = 0; w < 4; ++w) std::memcpy(out[w] + 8 * i, lanes + i * stride + w, 8);
    }
}

namespace avx512 {

// VPTERNLOGQ truth tables, indexed by the bits of (a, b, c) = (0xF0, 0xCC, 0xAA).
constexpr int kXor3 = 0x96;  // a ^ b ^ c
constexpr int kChi = 0xD2;  // a ^ (~b & c)

// The three register widths: xmm (one state, upper lane unused), ymm (four
// states) and zmm (eight states), overloaded so that x5, chi and the
// permutation body are written once.
#if defined(KORVIX_CT_MSAN)
// The MemorySanitizer check build (tests/ct/msan.sh) only: it cannot follow
// secrets through VPTERNLOGQ, so the two truth tables are spelt in plain
// vector operations there.
template <int Imm, class V>
KORVIX_INLINE KORVIX_TARGET_AVX512 V tern(V a, V b, V c) noexcept {
    static_assert(Imm == kXor3 || Imm == kChi);
    if constexpr (Imm == kXor3) {
        return a ^ b ^ c;
    } else {
        return a ^ (~b & c);
    }
}
#else
template <int Imm>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m128i tern(__m128i a, __m128i b, __m128i c) noexcept {
    return _mm_ternarylogic_epi64(a, b, c, Imm);
}
template <int Imm>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m256i tern(__m256i a, __m256i b, __m256i c) noexcept {
    return _mm256_ternarylogic_epi64(a, b, c, Imm);
}
template <int Imm>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m512i tern(__m512i a, __m512i b, __m512i c) noexcept {
    return _mm512_ternarylogic_epi64(a, b, c, Imm);
}
#endif
template <int N>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m128i rol(__m128i a) noexcept {
    return _mm_rol_epi64(a, N);
}
template <int N>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m256i rol(__m256i a) noexcept {
    return _mm256_rol_epi64(a, N);
}
template <int N>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m512i rol(__m512i a) noexcept {
    return _mm512_rol_epi64(a, N);
}
KORVIX_INLINE KORVIX_TARGET_AVX512 __m128i x2(__m128i a, __m128i b) noexcept { return _mm_xor_si128(a, b); }
KORVIX_INLINE KORVIX_TARGET_AVX512 __m256i x2(__m256i a, __m256i b) noexcept { return _mm256_xor_si256(a, b); }
KORVIX_INLINE KORVIX_TARGET_AVX512 __m512i x2(__m512i a, __m512i b) noexcept { return _mm512_xor_si512(a, b); }
template <class V>
KORVIX_INLINE KORVIX_TARGET_AVX512 V x5(V a, V b, V c, V d, V e) noexcept {
    return tern<kXor3>(tern<kXor3>(a, b, c), d, e);
}
template <class V>
KORVIX_INLINE KORVIX_TARGET_AVX512 V chi(V a, V b, V c) noexcept {
    return tern<kChi>(a, b, c);
}
// Theta's D[x] as its two terms C[x - 1] and rol(C[x + 1], 1), for each width.
struct ThetaD128 {
    __m128i left, right;
};
struct ThetaD256 {
    __m256i left, right;
};
struct ThetaD512 {
    __m512i left, right;
};
KORVIX_INLINE KORVIX_TARGET_AVX512 ThetaD128 theta_d(__m128i l, __m128i r) noexcept { return {l, r}; }
KORVIX_INLINE KORVIX_TARGET_AVX512 ThetaD256 theta_d(__m256i l, __m256i r) noexcept { return {l, r}; }
KORVIX_INLINE KORVIX_TARGET_AVX512 ThetaD512 theta_d(__m512i l, __m512i r) noexcept { return {l, r}; }
template <class V, class D>
KORVIX_INLINE KORVIX_TARGET_AVX512 V theta(V a, D d) noexcept {
    return tern<kXor3>(a, d.left, d.right);
}

// Loads and stores for each layout: one state (lane i of the array in the
// low half of an xmm), four states, eight states.
KORVIX_INLINE KORVIX_TARGET_AVX512 __m128i ld(const std::array<std::uint64_t, 25>& s, int i) noexcept {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&s[static_cast<std::size_t>(i)]));
}
KORVIX_INLINE KORVIX_TARGET_AVX512 void st(std::array<std::uint64_t, 25>& s, int i, __m128i v) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&s[static_cast<std::size_t>(i)]), v);
}
template <std::size_t Stride>
KORVIX_INLINE KORVIX_TARGET_AVX512 __m256i ld(Rows4<Stride> s, int i) noexcept {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(s.at(i)));
}
template <std::size_t Stride>
KORVIX_INLINE KORVIX_TARGET_AVX512 void st(Rows4<Stride> s, int i, __m256i v) noexcept {
    _mm256_store_si256(reinterpret_cast<__m256i*>(s.at(i)), v);
}
KORVIX_INLINE KORVIX_TARGET_AVX512 __m512i ld(const KeccakX8& s, int i) noexcept {
    return _mm512_load_si512(s.lanes[static_cast<std::size_t>(i)].data());
}
KORVIX_INLINE KORVIX_TARGET_AVX512 void st(KeccakX8& s, int i, __m512i v) noexcept {
    _mm512_store_si512(s.lanes[static_cast<std::size_t>(i)].data(), v);
}

// A round constant broadcast to every lane of a V.
template <class V>
KORVIX_INLINE KORVIX_TARGET_AVX512 V splat_as(std::uint64_t x) noexcept {
    const auto c = static_cast<long long>(x);
    if constexpr (sizeof(V) == 16) {
        return _mm_set1_epi64x(c);
    } else if constexpr (sizeof(V) == 32) {
        return _mm256_set1_epi64x(c);
    } else {
        return _mm512_set1_epi64(c);
    }
}

}  // namespace avx512

// A single state in vector registers: VPTERNLOGQ and VPROLQ need far fewer
// instructions per round than the general-purpose registers do.
KORVIX_TARGET_AVX512 void keccak_f1600_x1_avx512(std::array<std::uint64_t, 25>& s) noexcept {
    using namespace avx512;
    using V = __m128i;
    using D = decltype(theta_d(V{}, V{}));
    const auto splat = splat_as<V>;
    KORVIX_KECCAK_VPERMUTE(s);
}

// Whole blocks absorbed with the lanes kept in registers from one block to
// the next: each block's rate_words little-endian words are XORed into
// lanes 0 .. rate_words - 1 (rate_words <= 21, public), then the state is
// permuted.
KORVIX_TARGET_AVX512 void keccak_absorb_x1_avx512(std::array<std::uint64_t, 25>& s, std::size_t rate_words,
                                                  const std::uint8_t* data, std::size_t blocks) noexcept {
    using namespace avx512;
    using V = __m128i;
    using D = decltype(theta_d(V{}, V{}));
    const auto splat = splat_as<V>;
    KORVIX_KECCAK_VLOAD(s);
    for (; blocks > 0; --blocks, data += 8 * rate_words) {
        const auto in = [data](std::size_t i) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + 8 * i));
        };
        // Lane x + 5y is a<x><y>.
        V* const lanes[21] = {&a00, &a10, &a20, &a30, &a40, &a01, &a11, &a21, &a31, &a41, &a02,
                              &a12, &a22, &a32, &a42, &a03, &a13, &a23, &a33, &a43, &a04};
#pragma GCC unroll 21
        for (std::size_t i = 0; i < 21; ++i) {
            if (i < rate_words) *lanes[i] = x2(*lanes[i], in(i));
        }
        KORVIX_KECCAK_VROUNDS()
    }
    KORVIX_KECCAK_VSTORE(s);
}

template <std::size_t Stride>
KORVIX_TARGET_AVX512 void x4_avx512_rows(Rows4<Stride> s) noexcept {
    using namespace avx512;
    using V = __m256i;
    using D = decltype(theta_d(V{}, V{}));
    const auto splat = splat_as<V>;
    KORVIX_KECCAK_VPERMUTE(s);
}

KORVIX_TARGET_AVX512 void keccak_f1600_x4_avx512(KeccakX4View s) noexcept {
    if (s.stride == 4) return x4_avx512_rows(Rows4<4>{s.rows});
    x4_avx512_rows(Rows4<8>{s.rows});
}

KORVIX_TARGET_AVX512 void keccak_f1600_x8_avx512(KeccakX8& s) noexcept {
    using namespace avx512;
    using V = __m512i;
    using D = decltype(theta_d(V{}, V{}));
    const auto splat = splat_as<V>;
    KORVIX_KECCAK_VPERMUTE(s);
}

}  // namespace korvix::detail

#endif  // __x86_64__
