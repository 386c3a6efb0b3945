// CBD, compression with packing, the message encoding and 12-bit packing on
// AVX2 (16 lanes of 16 bits). Byte for byte the results of the portable code;
// no branch and no table index depends on a coefficient or an input byte.
//
// Compress_d(x) = round(2^d x / q) mod 2^d needs no division here (each
// formula was checked against the definition for every x in 0..q-1):
//   d = 4, 5:   t = (x * M) >> 16 with M = 630 (d = 4) or 1260 (d = 5),
//               then (t + 1) >> 1, mod 2^d;
//   d = 10, 11: e = (x * M) >> 16 with M = 20159 (d = 10) or 40318 (d = 11)
//               is the quotient floor((2^d x + 1664) / q) or one less; the
//               remainder 2^d x + 1664 - e q, exact in 16 bits since it lies
//               in [0, 2q), says which (one more when it is >= q).
// Decompress_d(y) = (q y + 2^(d-1)) >> d is a rounding high product:
//   (y 2^(15-d) * q + 2^14) >> 15, one _mm256_mulhrs_epi16.
#include <cstring>

#include "mlkem/arith.hpp"
#include "mlkem/compress.hpp"

#if defined(__x86_64__)

#include "mlkem/simd_avx2.hpp"

namespace korvix::mlkem::detail::avx2 {
namespace {

using namespace korvix::mlkem::avx2;

constexpr std::int16_t kQ16 = static_cast<std::int16_t>(kQ);

KORVIX_TARGET_AVX2 inline __m128i load128(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Exactly N bytes (5, 10, 11 or 12) to or from the low end of a 128-bit
// register, never touching memory beyond them.
template <unsigned N>
KORVIX_TARGET_AVX2 inline void store_bytes(std::uint8_t* p, __m128i x) noexcept {
    static_assert(N == 5 || (N >= 10 && N <= 12));
    if constexpr (N == 5) {
        const auto lo = static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
        std::memcpy(p, &lo, 4);
        p[4] = static_cast<std::uint8_t>(_mm_extract_epi8(x, 4));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
        if constexpr (N == 12) {
            const auto t = static_cast<std::uint32_t>(_mm_extract_epi32(x, 2));
            std::memcpy(p + 8, &t, 4);
        } else {
            const auto t = static_cast<std::uint16_t>(_mm_extract_epi16(x, 4));
            std::memcpy(p + 8, &t, 2);
            if constexpr (N == 11) p[10] = static_cast<std::uint8_t>(_mm_extract_epi8(x, 10));
        }
    }
}
template <unsigned N>
KORVIX_TARGET_AVX2 inline __m128i load_bytes(const std::uint8_t* p) noexcept {
    static_assert(N == 5 || (N >= 10 && N <= 12));
    if constexpr (N == 5) {
        std::uint32_t t;
        std::memcpy(&t, p, 4);
        return _mm_insert_epi8(_mm_cvtsi32_si128(static_cast<int>(t)), p[4], 4);
    } else {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        if constexpr (N == 12) {
            std::uint32_t t;
            std::memcpy(&t, p + 8, 4);
            return _mm_insert_epi32(x, static_cast<int>(t), 2);
        } else {
            std::uint16_t t;
            std::memcpy(&t, p + 8, 2);
            const __m128i y = _mm_insert_epi16(x, t, 4);
            if constexpr (N == 10) return y;
            return _mm_insert_epi8(y, p[10], 10);
        }
    }
}

// The low N bytes of each 128-bit half, one after the other (2N bytes), and back.
template <unsigned N>
KORVIX_TARGET_AVX2 inline void store_halves(std::uint8_t* p, __m256i v) noexcept {
    store_bytes<N>(p, _mm256_castsi256_si128(v));
    store_bytes<N>(p + N, _mm256_extracti128_si256(v, 1));
}
template <unsigned N>
KORVIX_TARGET_AVX2 inline __m256i load_halves(const std::uint8_t* p) noexcept {
    return _mm256_set_m128i(load_bytes<N>(p + N), load_bytes<N>(p));
}

// 16 bytes to 32 coefficients: byte j gives coefficient 2j (low nibble) and
// 2j + 1 (high nibble), as 16-bit lanes.
KORVIX_TARGET_AVX2 inline void nibbles_to_lanes(__m128i x, __m256i& first, __m256i& second) noexcept {
    const __m128i low4 = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(x, low4), hi = _mm_and_si128(_mm_srli_epi16(x, 4), low4);
    first = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi));
    second = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi));
}

KORVIX_TARGET_AVX2 inline __m256i coefficients(const Polynomial& f, std::size_t i) noexcept { return load(&f.c[i]); }
KORVIX_TARGET_AVX2 inline void put(Polynomial& f, std::size_t i, __m256i v) noexcept { store(&f.c[i], v); }

// (v - offset) mod q for small lanes 0 <= v < q + offset.
KORVIX_TARGET_AVX2 inline __m256i minus_mod_q(__m256i v, std::int16_t offset) noexcept {
    return caddq(_mm256_sub_epi16(v, splat(offset)));
}

// --- compression -------------------------------------------------------------

template <unsigned D>
KORVIX_TARGET_AVX2 inline __m256i compress_lanes(__m256i x) noexcept {
    constexpr std::int16_t kMask = (1 << D) - 1;
    if constexpr (D == 4 || D == 5) {
        const __m256i t = _mm256_mulhi_epu16(x, splat(D == 4 ? 630 : 1260));
        return _mm256_and_si256(_mm256_avg_epu16(t, _mm256_setzero_si256()), splat(kMask));
    } else {
        static_assert(D == 10 || D == 11);
        const __m256i e = _mm256_mulhi_epu16(x, splat(static_cast<std::int16_t>(D == 10 ? 20159 : 40318)));
        const __m256i numerator = _mm256_add_epi16(_mm256_slli_epi16(x, D), splat(1664));
        const __m256i rem = _mm256_sub_epi16(numerator, _mm256_mullo_epi16(e, splat(kQ16)));
        const __m256i carry = _mm256_cmpgt_epi16(rem, splat(kQ16 - 1));  // -1 where rem >= q
        return _mm256_and_si256(_mm256_sub_epi16(e, carry), splat(kMask));
    }
}

// y < 2^D in every lane.
template <unsigned D>
KORVIX_TARGET_AVX2 inline __m256i decompress_lanes(__m256i y) noexcept {
    return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), splat(kQ16));
}

// Pairs of D-bit lanes joined into 2D-bit 32-bit lanes, pairs of those into
// 4D-bit 64-bit lanes: four coefficients per 64-bit lane, LSB first.
template <unsigned D>
KORVIX_TARGET_AVX2 inline __m256i join4(__m256i c) noexcept {
    const __m256i w = _mm256_madd_epi16(c, _mm256_set1_epi32((1 << (16 + D)) | 1));
    const __m256i lo = _mm256_and_si256(w, _mm256_set1_epi64x(0xFFFFFFFF));
    return _mm256_or_si256(lo, _mm256_slli_epi64(_mm256_srli_epi64(w, 32), 2 * D));
}

// 64 coefficients of 4 bits -> 32 bytes.
KORVIX_TARGET_AVX2 void pack4(const __m256i c[4], std::uint8_t* out) noexcept {
    const __m256i nibble_pairs = _mm256_set1_epi16(0x1001);  // bytes 1 and 16
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_packus_epi16(c[0], c[1]), nibble_pairs);
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_packus_epi16(c[2], c[3]), nibble_pairs);
    // 32-bit units now: lanes [c0 0-7, c1 0-7, c2 0-7, c3 0-7 | the same for 8-15].
    const __m256i bytes = _mm256_packus_epi16(p0, p1);
    store(out, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// 16 coefficients of D bits (5, 10 or 11) -> 2D bytes.
template <unsigned D>
KORVIX_TARGET_AVX2 void pack16(__m256i c, std::uint8_t* out) noexcept {
    const __m256i r = join4<D>(c);  // 4D bits per 64-bit lane
    if constexpr (D == 5) {
        // Two 20-bit units per half -> 40 bits (5 bytes).
        const __m256i x = _mm256_sllv_epi64(r, _mm256_setr_epi64x(0, 20, 0, 20));
        store_halves<5>(out, _mm256_or_si256(x, _mm256_bsrli_epi128(x, 8)));
    } else if constexpr (D == 10) {
        // Two 40-bit units per half: bytes 0-4 and 8-12 -> 10 bytes.
        const __m256i m = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 8, 9,
                                           10, 11, 12, -1, -1, -1, -1, -1, -1);
        store_halves<10>(out, _mm256_shuffle_epi8(r, m));
    } else {
        static_assert(D == 11);
        // Two 44-bit units per half; the second, shifted by 4, starts at bit 4
        // of byte 5 -> bytes 0-5 of the first OR bytes 8-13 moved to 5-10.
        const __m256i x = _mm256_sllv_epi64(r, _mm256_setr_epi64x(0, 4, 0, 4));
        const __m256i first = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4,
                                               5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i second = _mm256_setr_epi8(-1, -1, -1, -1, -1, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1,
                                                -1, -1, -1, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, -1);
        store_halves<11>(out, _mm256_or_si256(_mm256_shuffle_epi8(x, first), _mm256_shuffle_epi8(x, second)));
    }
}

template <unsigned D>
KORVIX_TARGET_AVX2 void compress_encode_d(const Polynomial& f, std::uint8_t* out) noexcept {
    if constexpr (D == 4) {
        for (std::size_t i = 0; i < kN; i += 64) {
            const __m256i c[4] = {compress_lanes<4>(coefficients(f, i)), compress_lanes<4>(coefficients(f, i + 16)),
                                  compress_lanes<4>(coefficients(f, i + 32)),
                                  compress_lanes<4>(coefficients(f, i + 48))};
            pack4(c, out + i / 2);
        }
    } else {
        for (std::size_t i = 0; i < kN; i += 16)
            pack16<D>(compress_lanes<D>(coefficients(f, i)), out + 2 * D * (i / 16));
    }
}

// ByteDecode_10: coefficient i of each group of 8 (10 bytes) sits at byte
// 10i / 8, shifted by 10i mod 8 = 0, 2, 4, 6; the shift is a multiplication
// by 2^(6 - shift) that puts the field at the top, then one right shift.
KORVIX_TARGET_AVX2 inline __m256i unpack10(const std::uint8_t* in) noexcept {
    const __m256i m = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6, 7, 7, 8, 8, 9, 0, 1, 1, 2, 2, 3, 3, 4, 5, 6, 6,
                                       7, 7, 8, 8, 9);
    const __m256i v = _mm256_shuffle_epi8(load_halves<10>(in), m);
    const __m256i top =
        _mm256_mullo_epi16(v, _mm256_setr_epi16(64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1, 64, 16, 4, 1));
    return _mm256_srli_epi16(top, 6);
}

// ByteDecode_5: coefficient i of each group of 8 (5 bytes) sits at byte
// 5i / 8, shifted by 5i mod 8 = 0, 5, 2, 7, 4, 1, 6, 3 (multiplied to the top
// of its lane, then shifted down).
KORVIX_TARGET_AVX2 inline __m256i unpack5(const std::uint8_t* in) noexcept {
    const __m256i m = _mm256_setr_epi8(0, 1, 0, 1, 1, 2, 1, 2, 2, 3, 3, 4, 3, 4, 4, -1, 0, 1, 0, 1, 1, 2, 1, 2, 2, 3, 3,
                                       4, 3, 4, 4, -1);
    const __m256i v = _mm256_shuffle_epi8(load_halves<5>(in), m);
    const __m256i top = _mm256_mullo_epi16(
        v, _mm256_setr_epi16(2048, 64, 512, 16, 128, 1024, 32, 256, 2048, 64, 512, 16, 128, 1024, 32, 256));
    return _mm256_srli_epi16(top, 11);
}

// ByteDecode_11 of 8 coefficients (11 bytes): coefficient i sits at byte
// 11i / 8, shifted by 11i mod 8 = 0, 3, 6, 1, 4, 7, 2, 5, which may span
// three bytes: four bytes gathered into a 32-bit lane, a variable shift.
KORVIX_TARGET_AVX2 inline __m256i unpack11_dwords(const std::uint8_t* in) noexcept {
    const __m256i m = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 8, 9, 10,
                                       -1, 9, 10, -1, -1);
    const __m256i v = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(load_bytes<11>(in)), m);
    const __m256i fields = _mm256_srlv_epi32(v, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    return _mm256_and_si256(fields, _mm256_set1_epi32(0x7FF));
}
KORVIX_TARGET_AVX2 inline __m256i unpack11(const std::uint8_t* in) noexcept {
    const __m256i words = _mm256_packus_epi32(unpack11_dwords(in), unpack11_dwords(in + 11));
    return _mm256_permute4x64_epi64(words, 0xD8);
}

}  // namespace

// --- CBD -----------------------------------------------------------------------

// eta = 2, 16 bytes (32 coefficients) at a time: the bit pairs of every byte
// summed in place, then per nibble (sum of bits 0-1) - (sum of bits 2-3) + 2,
// in 0..4, and 2 subtracted modulo q in 16-bit lanes.
KORVIX_TARGET_AVX2 void cbd_eta2(const std::uint8_t* b, Polynomial& f) noexcept {
    const __m128i m55 = _mm_set1_epi8(0x55), m33 = _mm_set1_epi8(0x33);
    for (std::size_t i = 0; i < 8; ++i) {
        const __m128i x = load128(b + 16 * i);
        const __m128i t = _mm_add_epi8(_mm_and_si128(x, m55), _mm_and_si128(_mm_srli_epi16(x, 1), m55));
        const __m128i a = _mm_and_si128(t, m33), c = _mm_and_si128(_mm_srli_epi16(t, 2), m33);
        __m256i first, second;
        nibbles_to_lanes(_mm_sub_epi8(_mm_add_epi8(a, _mm_set1_epi8(0x22)), c), first, second);
        put(f, 32 * i, minus_mod_q(first, 2));
        put(f, 32 * i + 16, minus_mod_q(second, 2));
    }
}

// eta = 3, 12 bytes (16 coefficients) at a time. Coefficient i of a half (6
// bytes, 8 coefficients) is the 6-bit field at bit 6i: bytes 6i / 8 and the
// next gathered into its lane, shifted by 6i mod 8 = 0, 6, 4, 2 (a
// multiplication by 2^(10 - shift) and a right shift by 10). Its three low
// bits and three high bits are summed in place, the sums subtracted.
KORVIX_TARGET_AVX2 void cbd_eta3(const std::uint8_t* b, Polynomial& f) noexcept {
    // The second half is loaded from byte 4 so no load passes the 192nd
    // byte; its fields start at byte 2 of its register.
    const __m256i gather = _mm256_setr_epi8(0, 1, 0, 1, 1, 2, 2, 3, 3, 4, 3, 4, 4, 5, 5, 6, 2, 3, 2, 3, 3, 4, 4, 5, 5,
                                            6, 5, 6, 6, 7, 7, -1);
    const __m256i align = _mm256_setr_epi16(1024, 16, 64, 256, 1024, 16, 64, 256, 1024, 16, 64, 256, 1024, 16, 64, 256);
    const __m256i m9 = splat(0x9);
    for (std::size_t i = 0; i < 16; ++i) {
        const std::uint8_t* p = b + 12 * i;
        const __m256i raw = _mm256_set_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        const __m256i x = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(raw, gather), align), 10);
        const __m256i s =
            _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(x, m9), _mm256_and_si256(_mm256_srli_epi16(x, 1), m9)),
                             _mm256_and_si256(_mm256_srli_epi16(x, 2), m9));
        put(f, 16 * i, caddq(_mm256_sub_epi16(_mm256_and_si256(s, splat(7)), _mm256_srli_epi16(s, 3))));
    }
}

// --- compression and packing ---------------------------------------------------

KORVIX_TARGET_AVX2 void compress_encode(const Polynomial& f, unsigned d, std::uint8_t* out) noexcept {
    switch (d) {
        case 4: return compress_encode_d<4>(f, out);
        case 5: return compress_encode_d<5>(f, out);
        case 10: return compress_encode_d<10>(f, out);
        case 11: return compress_encode_d<11>(f, out);
        default: return portable::compress_encode(f, d, out);
    }
}

KORVIX_TARGET_AVX2 void decode_decompress(const std::uint8_t* in, unsigned d, Polynomial& f) noexcept {
    switch (d) {
        case 4:
            for (std::size_t i = 0; i < kN; i += 32) {
                __m256i first, second;
                nibbles_to_lanes(load128(in + i / 2), first, second);
                put(f, i, decompress_lanes<4>(first));
                put(f, i + 16, decompress_lanes<4>(second));
            }
            return;
        case 10:
            for (std::size_t i = 0; i < kN; i += 16) put(f, i, decompress_lanes<10>(unpack10(in + 20 * (i / 16))));
            return;
        case 5:
            for (std::size_t i = 0; i < kN; i += 16) put(f, i, decompress_lanes<5>(unpack5(in + 10 * (i / 16))));
            return;
        case 11:
            for (std::size_t i = 0; i < kN; i += 16) put(f, i, decompress_lanes<11>(unpack11(in + 22 * (i / 16))));
            return;
        default: return portable::decode_decompress(in, d, f);
    }
}

// --- the message -----------------------------------------------------------------

// Two message bytes give 16 coefficients: lane k keeps bit k of the pair,
// compared with itself to a full mask, which selects 1665.
KORVIX_TARGET_AVX2 void poly_from_message(const std::uint8_t* m, Polynomial& f) noexcept {
    const __m256i bits = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                           static_cast<std::int16_t>(0x4000), static_cast<std::int16_t>(0x8000));
    for (std::size_t i = 0; i < 16; ++i) {
        const auto pair = static_cast<std::int16_t>(m[2 * i] | (m[2 * i + 1] << 8));
        const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(splat(pair), bits), bits);
        put(f, 16 * i, _mm256_and_si256(set, splat((kQ + 1) / 2)));
    }
}

// Compress_1(x) = 1 exactly for 833 <= x <= 2496: two comparisons, the masks
// narrowed to bytes and their sign bits collected (32 coefficients, 4 bytes).
KORVIX_TARGET_AVX2 void poly_to_message(const Polynomial& f, std::uint8_t* m) noexcept {
    for (std::size_t i = 0; i < kN; i += 32) {
        __m256i in[2];
        for (std::size_t h = 0; h < 2; ++h) {
            const __m256i x = coefficients(f, i + 16 * h);
            in[h] = _mm256_and_si256(_mm256_cmpgt_epi16(x, splat(832)), _mm256_cmpgt_epi16(splat(2497), x));
        }
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(in[0], in[1]), 0xD8);
        const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
        std::memcpy(m + i / 8, &bits, 4);
    }
}

// --- 12-bit packing ----------------------------------------------------------------

// Two coefficients per 24 bits: joined in 32-bit lanes, three bytes of each kept.
KORVIX_TARGET_AVX2 void encode12(const Polynomial& f, std::uint8_t* out) noexcept {
    const __m256i m = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9,
                                       10, 12, 13, 14, -1, -1, -1, -1);
    for (std::size_t i = 0; i < kN; i += 16) {
        const __m256i w = _mm256_madd_epi16(coefficients(f, i), _mm256_set1_epi32((1 << 28) | 1));
        store_halves<12>(out + 24 * (i / 16), _mm256_shuffle_epi8(w, m));
    }
}

// Bytes 3k, 3k + 1 (low 12 bits) and 3k + 1, 3k + 2 (high 12 bits) gathered
// into lanes 2k and 2k + 1; fields of 3329..4095 reduced by one subtraction.
KORVIX_TARGET_AVX2 void decode12(const std::uint8_t* in, Polynomial& f) noexcept {
    const __m256i m = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1, 2, 3, 4, 4, 5, 6, 7,
                                       7, 8, 9, 10, 10, 11);
    for (std::size_t i = 0; i < kN; i += 16) {
        const __m256i v = _mm256_shuffle_epi8(load_halves<12>(in + 24 * (i / 16)), m);
        const __m256i fields = _mm256_blend_epi16(_mm256_and_si256(v, splat(0xFFF)), _mm256_srli_epi16(v, 4), 0xAA);
        put(f, i, csubq(fields));
    }
}

}  // namespace korvix::mlkem::detail::avx2

#endif  // __x86_64__
