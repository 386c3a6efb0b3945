// SHA-256 compression with the x86 SHA extensions (SHA-NI): SHA256RNDS2 does
// two rounds on the state held as ABEF and CDGH, SHA256MSG1/MSG2 extend the
// message schedule four words at a time.
#if defined(__x86_64__)
#include <immintrin.h>

#include "base/ct.hpp"
#include "base/targets.hpp"
#include "sha2/sha256_backends.hpp"
#include "sha2/sha256_constants.hpp"

namespace korvix::sha2_detail {

namespace {

// The three SHA instructions, each called through sha<...>(operands).
KORVIX_INLINE KORVIX_TARGET_SHA_NI __m128i rnds2(__m128i cdgh, __m128i abef, __m128i wk) noexcept {
    return _mm_sha256rnds2_epu32(cdgh, abef, wk);
}
KORVIX_INLINE KORVIX_TARGET_SHA_NI __m128i msg1(__m128i a, __m128i b) noexcept { return _mm_sha256msg1_epu32(a, b); }
KORVIX_INLINE KORVIX_TARGET_SHA_NI __m128i msg2(__m128i a, __m128i b) noexcept { return _mm_sha256msg2_epu32(a, b); }

// The MemorySanitizer check build (tests/ct/msan.sh) only: it carries a
// secret through the SHA instructions lane by lane, but each result lane
// depends on other lanes too (one secret byte hashed would leave 24 of the 32
// digest bytes marked public, without a report). There the instruction runs
// on unmarked copies and its whole result is marked if any operand bit was.
template <auto Insn, class... V>
KORVIX_INLINE KORVIX_TARGET_SHA_NI __m128i sha(V... operands) noexcept {
#if defined(KORVIX_CT_MSAN)
    __m128i result = Insn(ct::check_defined(operands)...);
    ((result = ct::check_taint_as(result, operands)), ...);
    return result;
#else
    return Insn(operands...);
#endif
}

// Four rounds with message words w (already extended): ABEF and CDGH advance.
KORVIX_INLINE KORVIX_TARGET_SHA_NI void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, unsigned group) noexcept {
    __m128i wk = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group])));
    cdgh = sha<rnds2>(cdgh, abef, wk);  // new ABEF; the old one is the new CDGH
    wk = _mm_shuffle_epi32(wk, 0x0E);  // the two high words down
    abef = sha<rnds2>(abef, cdgh, wk);  // and back: each name holds its half again
}

KORVIX_TARGET_SHA_NI void compress_shani(std::array<std::uint32_t, 8>& state,
                                         std::span<const std::uint8_t> blocks) noexcept {
    // Big-endian words: reverse the bytes of each 32-bit lane.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));  // lanes A B C D
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // lanes E F G H
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (std::size_t off = 0; off < blocks.size(); off += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i w[4];
        for (unsigned i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks.data() + off + 16 * i)),
                                    byteswap);
            four_rounds(abef, cdgh, w[i], i);
        }
        for (unsigned g = 4; g < 16; ++g) {
            // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], four at a time.
            __m128i x = sha<msg1>(w[g % 4], w[(g + 1) % 4]);
            x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4));
            w[g % 4] = sha<msg2>(x, w[(g + 3) % 4]);
            four_rounds(abef, cdgh, w[g % 4], g);
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

const Sha256Ops kSha256ShaNi = {compress_shani};

}  // namespace korvix::sha2_detail

#endif  // __x86_64__
