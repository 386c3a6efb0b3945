// ChaCha20 on 256-bit registers (AVX2): eight blocks per pass in the column
// layout, then two blocks per pass in the row layout for the tail. Compiled
// for its target with function attributes; only called when
// chacha_backend_available(ChachaBackend::Avx2).
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "base/secure.hpp"

#define KORVIX_CHACHA_TARGET KORVIX_TARGET_AVX2

namespace korvix::aead::detail {

namespace {

using V = __m256i;

KORVIX_CHACHA_TARGET inline V add(V a, V b) noexcept { return _mm256_add_epi32(a, b); }
KORVIX_CHACHA_TARGET inline V xor_(V a, V b) noexcept { return _mm256_xor_si256(a, b); }

// Rotations by 16 and 8 move whole bytes: one byte shuffle each.
template <int N>
KORVIX_CHACHA_TARGET inline V rotl(V x) noexcept {
    if constexpr (N == 16) {
        return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                      14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
    } else if constexpr (N == 8) {
        return _mm256_shuffle_epi8(x, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12,
                                                      15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
    } else {
        return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
    }
}

template <int Imm>
KORVIX_CHACHA_TARGET inline V shuffle_words(V x) noexcept {
    return _mm256_shuffle_epi32(x, Imm);
}

#include "aead/chacha20_simd.inc"

constexpr std::size_t kWideBytes = 8 * 64;
constexpr std::size_t kRowBytes = 2 * 64;

KORVIX_CHACHA_TARGET inline V load32(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
KORVIX_CHACHA_TARGET inline void store32(std::uint8_t* p, V v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<V*>(p), v);
}

// Words 4g .. 4g + 3 of blocks k and k + 4 in the two halves of t[k], from
// x[4g .. 4g + 3] (lane j of x[i] is word i of block j): a 4x4 transpose in
// each 128-bit half.
KORVIX_CHACHA_TARGET inline void transpose4(const V* x, V t[4]) noexcept {
    const V t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    const V t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    t[0] = _mm256_unpacklo_epi64(t0, t2), t[1] = _mm256_unpackhi_epi64(t0, t2);
    t[2] = _mm256_unpacklo_epi64(t1, t3), t[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Eight blocks from s[12] on: 512 bytes of in XORed into out.
KORVIX_CHACHA_TARGET void wide_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out) noexcept {
    V init[16], x[16];
    for (unsigned i = 0; i < 16; ++i) init[i] = _mm256_set1_epi32(static_cast<int>(s[i]));
    init[12] = add(init[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    chacha_columns(x, init);
    V q[4][4];  // q[g][k]: words 4g .. 4g + 3 of blocks k | k + 4
    for (unsigned g = 0; g < 4; ++g) transpose4(x + 4 * g, q[g]);
    for (unsigned k = 0; k < 4; ++k) {
        std::uint8_t* o = out + 64 * k;
        const std::uint8_t* i = in + 64 * k;
        store32(o, xor_(_mm256_permute2x128_si256(q[0][k], q[1][k], 0x20), load32(i)));
        store32(o + 32, xor_(_mm256_permute2x128_si256(q[2][k], q[3][k], 0x20), load32(i + 32)));
        store32(o + 256, xor_(_mm256_permute2x128_si256(q[0][k], q[1][k], 0x31), load32(i + 256)));
        store32(o + 288, xor_(_mm256_permute2x128_si256(q[2][k], q[3][k], 0x31), load32(i + 288)));
    }
}

// Row r of the matrix in both 128-bit halves.
KORVIX_CHACHA_TARGET inline V row(const ChachaState& s, unsigned r) noexcept {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4 * r)));
}

// Two blocks from s[12] on, in the row layout: n <= 128 bytes of in XORed
// into out through a local buffer.
KORVIX_CHACHA_TARGET void row_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t n) noexcept {
    V a = row(s, 0), b = row(s, 1), c = row(s, 2), d = add(row(s, 3), _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));
    chacha_rows(a, b, c, d);
    std::uint8_t buf[kRowBytes];
    std::memcpy(buf, in, n);
    store32(buf, xor_(_mm256_permute2x128_si256(a, b, 0x20), load32(buf)));
    store32(buf + 32, xor_(_mm256_permute2x128_si256(c, d, 0x20), load32(buf + 32)));
    store32(buf + 64, xor_(_mm256_permute2x128_si256(a, b, 0x31), load32(buf + 64)));
    store32(buf + 96, xor_(_mm256_permute2x128_si256(c, d, 0x31), load32(buf + 96)));
    std::memcpy(out, buf, n);
    secure_wipe(buf, sizeof buf);
}

KORVIX_CHACHA_TARGET void avx2_xor_stream(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in,
                                          MutBytes out) noexcept {
    ChachaState s = chacha_state(key, counter, nonce);
    std::size_t off = 0;
    for (; in.size() - off >= kWideBytes; off += kWideBytes, s[12] += 8)
        wide_pass(s, in.data() + off, out.data() + off);
    for (; off < in.size(); off += kRowBytes, s[12] += 2) {
        const std::size_t n = in.size() - off < kRowBytes ? in.size() - off : kRowBytes;
        row_pass(s, in.data() + off, out.data() + off, n);
    }
    secure_wipe(s.data(), sizeof s);
}

}  // namespace

const ChachaOps kChachaAvx2 = {ChachaBackend::Avx2, avx2_xor_stream, poly1305_blocks_avx2};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
