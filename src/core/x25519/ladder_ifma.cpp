// The X25519 Montgomery ladder (RFC 7748 section 5) with AVX-512 IFMA: four
// field elements side by side, one per 64-bit lane of five 256-bit registers
// (register k holds limb k, radix 2^51, of each), so that each ladder step is
// three four-way multiplications instead of ten scalar ones:
//   [A, B, C, D]        = [x2 + z2, x2 - z2, x3 + z3, x3 - z3]
//   [AA, BB, CB, DA]    = [A, B, C, D] * [A, B, B, A]
//   [x2', a24 E, X, Z]  = [AA, E, S, T] * [BB, a24, S, T]   (E = AA - BB, S = DA + CB, T = DA - CB)
//   [x2', z2', x3', z3'] = [x2', AA + a24 E, X, Z] * [1, E, 1, x1]
// VPMADD52LUQ / VPMADD52HUQ multiply the low 52 bits of their inputs, so
// every limb entering a multiplication is below 2^52: products, sums and
// differences all pass through one round of carries (carry4).
#if defined(__x86_64__)
#include <immintrin.h>

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "base/targets.hpp"
#include "x25519/field25519.hpp"
#include "x25519/x25519_backends.hpp"

namespace korvix::x25519::detail {

namespace {

struct Fe4 {
    __m256i v[5];
};

#define KORVIX_IFMA KORVIX_INLINE KORVIX_TARGET_AVX512_IFMA

KORVIX_IFMA __m256i mask51() noexcept { return _mm256_set1_epi64x(static_cast<long long>(kMask51)); }

// One round of carries, all limbs at once (a short dependency chain): limbs
// below 2^62 come out below 2^51 + 19 * 2^11 < 2^52, as the multiplier needs.
KORVIX_IFMA Fe4 carry4(const Fe4& a) noexcept {
    const __m256i m = mask51();
    __m256i c[5];
    for (unsigned k = 0; k < 5; ++k) c[k] = _mm256_srli_epi64(a.v[k], 51);
    Fe4 r;
    // The carry out of limb 4 comes back times 19 = 16 + 2 + 1, as 2^255 = 19.
    const __m256i c19 =
        _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(c[4], 4), _mm256_slli_epi64(c[4], 1)), c[4]);
    r.v[0] = _mm256_add_epi64(_mm256_and_si256(a.v[0], m), c19);
    for (unsigned k = 1; k < 5; ++k) r.v[k] = _mm256_add_epi64(_mm256_and_si256(a.v[k], m), c[k - 1]);
    return r;
}

// Four products at once, inputs below 2^52 per limb. Column c of the
// schoolbook product gathers the low halves lo[c] and, one column up and
// doubled (2^52 = 2 * 2^51), the high halves; columns 5..9 fold back times 19.
KORVIX_IFMA Fe4 mul4(const Fe4& a, const Fe4& b) noexcept {
    __m256i lo[9], hi[9];
    for (unsigned c = 0; c < 9; ++c) lo[c] = hi[c] = _mm256_setzero_si256();
    for (unsigned i = 0; i < 5; ++i) {
        for (unsigned j = 0; j < 5; ++j) {
            lo[i + j] = _mm256_madd52lo_epu64(lo[i + j], a.v[i], b.v[j]);
            hi[i + j] = _mm256_madd52hi_epu64(hi[i + j], a.v[i], b.v[j]);
        }
    }
    __m256i col[10];
    col[0] = lo[0];
    for (unsigned c = 1; c < 9; ++c) col[c] = _mm256_add_epi64(lo[c], _mm256_add_epi64(hi[c - 1], hi[c - 1]));
    col[9] = _mm256_add_epi64(hi[8], hi[8]);
    // Each column is below 15 * 2^52 < 2^56; with the fold, below 2^61.
    Fe4 r;
    for (unsigned k = 0; k < 5; ++k) {
        const __m256i h = col[k + 5];
        r.v[k] = _mm256_add_epi64(
            col[k], _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(h, 4), _mm256_slli_epi64(h, 1)), h));
    }
    return carry4(r);
}

// Per-lane a + b, or a + 2p - b where `neg` has the lane all ones; carried.
KORVIX_IFMA Fe4 add_sub4(const Fe4& a, const Fe4& b, __m256i neg) noexcept {
    const __m256i two_p0 = _mm256_set1_epi64x(static_cast<long long>(2 * ((std::uint64_t{1} << 51) - 19)));
    const __m256i two_pi = _mm256_set1_epi64x(static_cast<long long>(2 * ((std::uint64_t{1} << 51) - 1)));
    Fe4 r;
    for (unsigned k = 0; k < 5; ++k) {
        const __m256i negated = _mm256_sub_epi64(k == 0 ? two_p0 : two_pi, b.v[k]);
        r.v[k] = _mm256_add_epi64(a.v[k], _mm256_blendv_epi8(b.v[k], negated, neg));
    }
    return carry4(r);
}

// Lane permutation of all five limbs (imm as for VPERMQ).
template <int Imm>
KORVIX_IFMA Fe4 permute4(const Fe4& a) noexcept {
    Fe4 r;
    for (unsigned k = 0; k < 5; ++k) r.v[k] = _mm256_permute4x64_epi64(a.v[k], Imm);
    return r;
}

// Lanes of b where Imm (VPBLENDD, two bits per lane) is set, else of a.
template <int Imm>
KORVIX_IFMA Fe4 blend4(const Fe4& a, const Fe4& b) noexcept {
    Fe4 r;
    for (unsigned k = 0; k < 5; ++k) r.v[k] = _mm256_blend_epi32(a.v[k], b.v[k], Imm);
    return r;
}

// Lane selectors for VPERMQ (lane i takes lane imm[2i+1:2i]) and VPBLENDD.
constexpr int lanes(int l0, int l1, int l2, int l3) { return l0 | (l1 << 2) | (l2 << 4) | (l3 << 6); }
constexpr int kLane0 = 0x03, kLane1 = 0x0C;

KORVIX_IFMA Fe4 broadcast_lanes(const Fe& l0, const Fe& l1, const Fe& l2, const Fe& l3) noexcept {
    Fe4 r;
    for (unsigned k = 0; k < 5; ++k) {
        r.v[k] = _mm256_set_epi64x(static_cast<long long>(l3.v[k]), static_cast<long long>(l2.v[k]),
                                   static_cast<long long>(l1.v[k]), static_cast<long long>(l0.v[k]));
    }
    return r;
}

// One ladder step on V = [x2, z2, x3, z3]; G1 = [1, *, 1, x1] supplies the
// constant lanes of the last multiplication, A24 = [*, a24, *, *] the second's.
KORVIX_IFMA Fe4 ladder_step4(const Fe4& v, const Fe4& g1, const Fe4& a24) noexcept {
    const __m256i odd = _mm256_set_epi64x(-1, 0, -1, 0);
    // [A, B, C, D] = [x2, x2, x3, x3] +/- [z2, z2, z3, z3]
    const Fe4 s = add_sub4(permute4<lanes(0, 0, 2, 2)>(v), permute4<lanes(1, 1, 3, 3)>(v), odd);
    const Fe4 m1 = mul4(s, permute4<lanes(0, 1, 1, 0)>(s));  // [AA, BB, CB, DA]
    // [AA, E, S, T] = [AA, AA, DA, DA] +/- [0, BB, CB, CB]
    const Fe4 u2 = blend4<kLane0>(permute4<lanes(1, 1, 2, 2)>(m1), Fe4{});
    const Fe4 r = add_sub4(permute4<lanes(0, 0, 3, 3)>(m1), u2, odd);
    // [x2', a24 E, X, Z] = [AA, E, S, T] * [BB, a24, S, T]
    const Fe4 m2 = mul4(r, blend4<kLane1>(blend4<kLane0>(r, permute4<lanes(1, 1, 1, 1)>(m1)), a24));
    // [x2', AA + a24 E, X, Z] * [1, E, 1, x1]
    const Fe4 f = add_sub4(m2, blend4<kLane1>(Fe4{}, permute4<lanes(0, 0, 0, 0)>(m1)), _mm256_setzero_si256());
    return mul4(f, blend4<kLane1>(g1, r));
}

KORVIX_IFMA void cswap4(Fe4& v, std::uint64_t swap) noexcept {
    const __m256i m = _mm256_set1_epi64x(static_cast<long long>(0 - swap));
    for (unsigned k = 0; k < 5; ++k) {
        const __m256i other = _mm256_permute4x64_epi64(v.v[k], lanes(2, 3, 0, 1));
        v.v[k] = _mm256_xor_si256(v.v[k], _mm256_and_si256(m, _mm256_xor_si256(v.v[k], other)));
    }
}

struct IfmaState {
    Fe4 v, g1, a24;
    Fe x1, x2, z2;
    std::uint64_t lanes[4];
};

KORVIX_TARGET_AVX512_IFMA void ladder_ifma(std::span<const std::uint8_t, 32> clamped_k,
                                           std::span<const std::uint8_t, 32> u,
                                           std::span<std::uint8_t, 32> out) noexcept {
    Wiped<IfmaState> s;
    s.v.x1 = fe_from_bytes(u.data());
    s.v.v = broadcast_lanes(kOne, kZero, s.v.x1, kOne);
    s.v.g1 = broadcast_lanes(kOne, kZero, kOne, s.v.x1);
    s.v.a24 = broadcast_lanes(kZero, fe_from_u64(kA24), kZero, kZero);
    // The control of ladder_control (x25519_backends.hpp), written out: a
    // lambda cannot carry the target attribute everywhere.
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t k_t = (clamped_k[static_cast<std::size_t>(t) >> 3] >> (t & 7)) & 1u;
        cswap4(s.v.v, ct::value_barrier(swap ^ k_t));
        swap = k_t;
        s.v.v = ladder_step4(s.v.v, s.v.g1, s.v.a24);
    }
    cswap4(s.v.v, ct::value_barrier(swap));
    for (unsigned k = 0; k < 5; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s.v.lanes), s.v.v.v[k]);
        s.v.x2.v[k] = s.v.lanes[0];
        s.v.z2.v[k] = s.v.lanes[1];
    }
    ladder_result(s.v.x2, s.v.z2, out);
}

}  // namespace

const X25519Ops kX25519Ifma = {ladder_ifma};

}  // namespace korvix::x25519::detail

#endif  // __x86_64__
