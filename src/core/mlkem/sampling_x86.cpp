// SampleNTT's rejection parsing on x86-64 vectors: 24 bytes give 16 12-bit
// candidates in the 16-bit lanes of a ymm register; those below q are packed
// to the front and stored. Matrix seeds and streams are public, so the table
// lookups and the data-dependent counts here leak nothing secret.
#include "mlkem/arith.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

#include "base/targets.hpp"
#include "mlkem/params.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"  // GCC bug 105593, see keccak_x86.cpp
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvix::mlkem::detail {
namespace {

// Candidate 2g comes from bytes 3g (all 8 bits) and 3g+1 (low 4 bits),
// candidate 2g+1 from bytes 3g+1 (high 4 bits) and 3g+2 (FIPS 203 Algorithm
// 7, steps 5-6). Each 16-bit lane first takes the two bytes it straddles.
constexpr std::uint8_t pair_byte(std::size_t lane, std::size_t half) {
    return static_cast<std::uint8_t>(3 * (lane / 2) + (lane % 2) + half);
}

// For each 8-bit acceptance mask, the PSHUFB control that moves the accepted
// 16-bit lanes to the front, in order (0xFF clears the unused tail).
constexpr std::array<std::array<std::uint8_t, 16>, 256> make_compress_table() {
    std::array<std::array<std::uint8_t, 16>, 256> t{};
    for (std::size_t m = 0; m < 256; ++m) {
        std::size_t k = 0;
        for (std::size_t lane = 0; lane < 8; ++lane) {
            if ((m >> lane) & 1u) {
                t[m][2 * k] = static_cast<std::uint8_t>(2 * lane);
                t[m][2 * k + 1] = static_cast<std::uint8_t>(2 * lane + 1);
                ++k;
            }
        }
        for (std::size_t b = 2 * k; b < 16; ++b) t[m][b] = 0xFF;
    }
    return t;
}
alignas(16) constexpr auto kCompressTable = make_compress_table();

}  // namespace

// The two 128-bit halves are loaded from bytes 0..15 and 8..23 (no read past
// the 24 bytes); the high half's candidates start at its byte 4.
KORVIX_TARGET_AVX2 std::size_t avx2::rej_uniform(std::uint16_t* out, std::size_t count, const std::uint8_t* buf,
                                                 std::size_t len) noexcept {
    const __m256i spread = _mm256_setr_epi8(
        pair_byte(0, 0), pair_byte(0, 1), pair_byte(1, 0), pair_byte(1, 1), pair_byte(2, 0), pair_byte(2, 1),
        pair_byte(3, 0), pair_byte(3, 1), pair_byte(4, 0), pair_byte(4, 1), pair_byte(5, 0), pair_byte(5, 1),
        pair_byte(6, 0), pair_byte(6, 1), pair_byte(7, 0), pair_byte(7, 1), 4 + pair_byte(0, 0), 4 + pair_byte(0, 1),
        4 + pair_byte(1, 0), 4 + pair_byte(1, 1), 4 + pair_byte(2, 0), 4 + pair_byte(2, 1), 4 + pair_byte(3, 0),
        4 + pair_byte(3, 1), 4 + pair_byte(4, 0), 4 + pair_byte(4, 1), 4 + pair_byte(5, 0), 4 + pair_byte(5, 1),
        4 + pair_byte(6, 0), 4 + pair_byte(6, 1), 4 + pair_byte(7, 0), 4 + pair_byte(7, 1));
    const __m256i low12 = _mm256_set1_epi16(0x0FFF);
    const __m256i q = _mm256_set1_epi16(static_cast<short>(kQ));
    for (std::size_t p = 0; p < len; p += 24) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + p + 8));
        __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        v = _mm256_blend_epi16(_mm256_and_si256(v, low12), _mm256_srli_epi16(v, 4), 0xAA);
        const __m256i good = _mm256_cmpgt_epi16(q, v);
        const auto mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
        const std::uint32_t m0 = mask & 0xFF, m1 = (mask >> 16) & 0xFF;
        const __m128i c0 = _mm_shuffle_epi8(
            _mm256_castsi256_si128(v), _mm_load_si128(reinterpret_cast<const __m128i*>(kCompressTable[m0].data())));
        const __m128i c1 =
            _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(kCompressTable[m1].data())));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), c0);
        count += static_cast<std::size_t>(__builtin_popcount(m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), c1);
        count += static_cast<std::size_t>(__builtin_popcount(m1));
    }
    return count;
}

// VPERMB spreads the 24 bytes over the 16 lanes, VPSRLVW shifts the odd
// lanes by 4, VPCOMPRESSW packs the accepted lanes.
KORVIX_TARGET_AVX512_VBMI2 std::size_t vbmi2::rej_uniform(std::uint16_t* out, std::size_t count,
                                                          const std::uint8_t* buf, std::size_t len) noexcept {
    alignas(32) std::array<std::uint8_t, 32> spread_bytes{};
    for (std::size_t b = 0; b < 32; ++b) spread_bytes[b] = pair_byte(b / 2, b % 2);
    const __m256i spread = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread_bytes.data()));
    const __m256i shifts = _mm256_set1_epi32(4 << 16);  // 0 for even lanes, 4 for odd
    const __m256i low12 = _mm256_set1_epi16(0x0FFF);
    const __m256i q = _mm256_set1_epi16(static_cast<short>(kQ));
    for (std::size_t p = 0; p < len; p += 24) {
        __m256i v = _mm256_permutexvar_epi8(spread, _mm256_maskz_loadu_epi8(0x00FFFFFF, buf + p));
        v = _mm256_and_si256(_mm256_srlv_epi16(v, shifts), low12);
        const __mmask16 good = _mm256_cmplt_epu16_mask(v, q);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + count), _mm256_maskz_compress_epi16(good, v));
        count += static_cast<std::size_t>(__builtin_popcount(good));
    }
    return count;
}

}  // namespace korvix::mlkem::detail

#endif  // __x86_64__
