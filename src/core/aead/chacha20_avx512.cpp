// ChaCha20 on 512-bit registers (AVX-512 F/VL/BW): sixteen blocks per pass
// in the column layout, then four blocks per pass in the row layout for the
// tail, with byte-masked loads and stores for a partial last block. Compiled
// for its target with function attributes; only called when
// chacha_backend_available(ChachaBackend::Avx512).
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/secure.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC bug 105593, see gcm_vaes512.cpp
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KORVIX_CHACHA_TARGET KORVIX_TARGET_AVX512

namespace korvix::aead::detail {

namespace {

using V = __m512i;

KORVIX_CHACHA_TARGET inline V add(V a, V b) noexcept { return _mm512_add_epi32(a, b); }
KORVIX_CHACHA_TARGET inline V xor_(V a, V b) noexcept { return _mm512_xor_si512(a, b); }
template <int N>
KORVIX_CHACHA_TARGET inline V rotl(V x) noexcept {
    return _mm512_rol_epi32(x, N);
}
template <int Imm>
KORVIX_CHACHA_TARGET inline V shuffle_words(V x) noexcept {
    return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(Imm));
}

#include "aead/chacha20_simd.inc"

constexpr std::size_t kWideBytes = 16 * 64;
constexpr std::size_t kRowBytes = 4 * 64;

// XORs the 64-byte block v into out from in: the first n <= 64 bytes.
KORVIX_CHACHA_TARGET inline void xor_block(V v, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
    if (n >= 64) {
        _mm512_storeu_si512(out, xor_(v, _mm512_loadu_si512(in)));
        return;
    }
    const __mmask64 m = (__mmask64{1} << n) - 1;  // n is public
    _mm512_mask_storeu_epi8(out, m, xor_(v, _mm512_maskz_loadu_epi8(m, in)));
}

// The 128-bit parts transposed: out[l] = part l of a, b, c and d.
KORVIX_CHACHA_TARGET inline void transpose_parts(V a, V b, V c, V d, V out[4]) noexcept {
    const V ab01 = _mm512_shuffle_i32x4(a, b, 0x44), ab23 = _mm512_shuffle_i32x4(a, b, 0xEE);
    const V cd01 = _mm512_shuffle_i32x4(c, d, 0x44), cd23 = _mm512_shuffle_i32x4(c, d, 0xEE);
    out[0] = _mm512_shuffle_i32x4(ab01, cd01, 0x88), out[1] = _mm512_shuffle_i32x4(ab01, cd01, 0xDD);
    out[2] = _mm512_shuffle_i32x4(ab23, cd23, 0x88), out[3] = _mm512_shuffle_i32x4(ab23, cd23, 0xDD);
}

// Sixteen blocks from s[12] on: 1024 bytes of in XORed into out.
KORVIX_CHACHA_TARGET void wide_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out) noexcept {
    V init[16], x[16];
    for (unsigned i = 0; i < 16; ++i) init[i] = _mm512_set1_epi32(static_cast<int>(s[i]));
    init[12] = add(init[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    chacha_columns(x, init);
    // A 4x4 transpose in each 128-bit part: part l of q[g][k] holds words
    // 4g .. 4g + 3 of block 4l + k.
    V q[4][4];
    for (unsigned g = 0; g < 4; ++g) {
        const V* w = x + 4 * g;
        const V t0 = _mm512_unpacklo_epi32(w[0], w[1]), t1 = _mm512_unpackhi_epi32(w[0], w[1]);
        const V t2 = _mm512_unpacklo_epi32(w[2], w[3]), t3 = _mm512_unpackhi_epi32(w[2], w[3]);
        q[g][0] = _mm512_unpacklo_epi64(t0, t2), q[g][1] = _mm512_unpackhi_epi64(t0, t2);
        q[g][2] = _mm512_unpacklo_epi64(t1, t3), q[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    for (unsigned k = 0; k < 4; ++k) {
        V blocks[4];  // blocks k, 4 + k, 8 + k, 12 + k
        transpose_parts(q[0][k], q[1][k], q[2][k], q[3][k], blocks);
        for (unsigned l = 0; l < 4; ++l) xor_block(blocks[l], in + 64 * (4 * l + k), out + 64 * (4 * l + k), 64);
    }
}

// Row r of the matrix in all four 128-bit parts.
KORVIX_CHACHA_TARGET inline V row(const ChachaState& s, unsigned r) noexcept {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4 * r)));
}

// Four blocks from s[12] on, in the row layout: the first n <= 256 bytes.
KORVIX_CHACHA_TARGET void row_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t n) noexcept {
    V a = row(s, 0), b = row(s, 1), c = row(s, 2);
    V d = add(row(s, 3), _mm512_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0));
    chacha_rows(a, b, c, d);
    V blocks[4];
    transpose_parts(a, b, c, d, blocks);
    for (unsigned l = 0; 64 * l < n; ++l) xor_block(blocks[l], in + 64 * l, out + 64 * l, n - 64 * l);
}

KORVIX_CHACHA_TARGET void avx512_xor_stream(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in,
                                            MutBytes out) noexcept {
    ChachaState s = chacha_state(key, counter, nonce);
    std::size_t off = 0;
    for (; in.size() - off >= kWideBytes; off += kWideBytes, s[12] += 16)
        wide_pass(s, in.data() + off, out.data() + off);
    for (; off < in.size(); off += kRowBytes, s[12] += 4) {
        const std::size_t n = in.size() - off < kRowBytes ? in.size() - off : kRowBytes;
        row_pass(s, in.data() + off, out.data() + off, n);
    }
    secure_wipe(s.data(), sizeof s);
}

}  // namespace

const ChachaOps kChachaAvx512 = {ChachaBackend::Avx512, avx512_xor_stream, poly1305_blocks_avx512, nullptr, nullptr};
const ChachaOps kChachaAvx512Ifma = {ChachaBackend::Avx512Ifma, avx512_xor_stream, poly1305_blocks_ifma, nullptr,
                                     nullptr};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
