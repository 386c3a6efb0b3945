// Keccak-f[1600] (FIPS 202, section 3) with the Armv8.2-A SHA3 extension:
// EOR3 (three-way XOR) for the column parities, RAX1 (XOR with a rotation by
// one) for theta's D, XAR (XOR then rotate) for theta + rho, BCAX (bit clear
// and XOR) for chi. Each lane lives in lane 0 of its own vector register.
// A round is 10 EOR3 + 5 RAX1 + 24 XAR + 1 EOR + 25 BCAX + 1 EOR (iota).
#include "keccak/keccak_backends.hpp"

#include "base/targets.hpp"
#include "keccak/round_constants.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace korvix {

#if defined(__aarch64__)

// One round from the lane set A into the lane set E; lane (x, y) of a set is
// the local A##xy. Output row Y takes, at column X, the lane
// (x, y) = (3 * (Y - 3X) mod 5, X) after theta, rotated left by its rho offset
// (FIPS 202 Table 2); XAR rotates right, hence 64 - offset. Chi's
// b0 ^ (~b1 & b2) is BCAX(b0, b2, b1).
#define KORVIX_KECCAK_SHA3_ROUND(A, E, rc)                              \
    do {                                                                \
        c0 = veor3q_u64(veor3q_u64(A##00, A##01, A##02), A##03, A##04); \
        c1 = veor3q_u64(veor3q_u64(A##10, A##11, A##12), A##13, A##14); \
        c2 = veor3q_u64(veor3q_u64(A##20, A##21, A##22), A##23, A##24); \
        c3 = veor3q_u64(veor3q_u64(A##30, A##31, A##32), A##33, A##34); \
        c4 = veor3q_u64(veor3q_u64(A##40, A##41, A##42), A##43, A##44); \
        d0 = vrax1q_u64(c4, c1);                                        \
        d1 = vrax1q_u64(c0, c2);                                        \
        d2 = vrax1q_u64(c1, c3);                                        \
        d3 = vrax1q_u64(c2, c4);                                        \
        d4 = vrax1q_u64(c3, c0);                                        \
        /* row 0 */                                                     \
        b0 = veorq_u64(A##00, d0);                                      \
        b1 = vxarq_u64(A##11, d1, 64 - 44);                             \
        b2 = vxarq_u64(A##22, d2, 64 - 43);                             \
        b3 = vxarq_u64(A##33, d3, 64 - 21);                             \
        b4 = vxarq_u64(A##44, d4, 64 - 14);                             \
        E##00 = veorq_u64(vbcaxq_u64(b0, b2, b1), rc);                  \
        E##10 = vbcaxq_u64(b1, b3, b2);                                 \
        E##20 = vbcaxq_u64(b2, b4, b3);                                 \
        E##30 = vbcaxq_u64(b3, b0, b4);                                 \
        E##40 = vbcaxq_u64(b4, b1, b0);                                 \
        /* row 1 */                                                     \
        b0 = vxarq_u64(A##30, d3, 64 - 28);                             \
        b1 = vxarq_u64(A##41, d4, 64 - 20);                             \
        b2 = vxarq_u64(A##02, d0, 64 - 3);                              \
        b3 = vxarq_u64(A##13, d1, 64 - 45);                             \
        b4 = vxarq_u64(A##24, d2, 64 - 61);                             \
        E##01 = vbcaxq_u64(b0, b2, b1);                                 \
        E##11 = vbcaxq_u64(b1, b3, b2);                                 \
        E##21 = vbcaxq_u64(b2, b4, b3);                                 \
        E##31 = vbcaxq_u64(b3, b0, b4);                                 \
        E##41 = vbcaxq_u64(b4, b1, b0);                                 \
        /* row 2 */                                                     \
        b0 = vxarq_u64(A##10, d1, 64 - 1);                              \
        b1 = vxarq_u64(A##21, d2, 64 - 6);                              \
        b2 = vxarq_u64(A##32, d3, 64 - 25);                             \
        b3 = vxarq_u64(A##43, d4, 64 - 8);                              \
        b4 = vxarq_u64(A##04, d0, 64 - 18);                             \
        E##02 = vbcaxq_u64(b0, b2, b1);                                 \
        E##12 = vbcaxq_u64(b1, b3, b2);                                 \
        E##22 = vbcaxq_u64(b2, b4, b3);                                 \
        E##32 = vbcaxq_u64(b3, b0, b4);                                 \
        E##42 = vbcaxq_u64(b4, b1, b0);                                 \
        /* row 3 */                                                     \
        b0 = vxarq_u64(A##40, d4, 64 - 27);                             \
        b1 = vxarq_u64(A##01, d0, 64 - 36);                             \
        b2 = vxarq_u64(A##12, d1, 64 - 10);                             \
        b3 = vxarq_u64(A##23, d2, 64 - 15);                             \
        b4 = vxarq_u64(A##34, d3, 64 - 56);                             \
        E##03 = vbcaxq_u64(b0, b2, b1);                                 \
        E##13 = vbcaxq_u64(b1, b3, b2);                                 \
        E##23 = vbcaxq_u64(b2, b4, b3);                                 \
        E##33 = vbcaxq_u64(b3, b0, b4);                                 \
        E##43 = vbcaxq_u64(b4, b1, b0);                                 \
        /* row 4 */                                                     \
        b0 = vxarq_u64(A##20, d2, 64 - 62);                             \
        b1 = vxarq_u64(A##31, d3, 64 - 55);                             \
        b2 = vxarq_u64(A##42, d4, 64 - 39);                             \
        b3 = vxarq_u64(A##03, d0, 64 - 41);                             \
        b4 = vxarq_u64(A##14, d1, 64 - 2);                              \
        E##04 = vbcaxq_u64(b0, b2, b1);                                 \
        E##14 = vbcaxq_u64(b1, b3, b2);                                 \
        E##24 = vbcaxq_u64(b2, b4, b3);                                 \
        E##34 = vbcaxq_u64(b3, b0, b4);                                 \
        E##44 = vbcaxq_u64(b4, b1, b0);                                 \
    } while (0)

// Lane (x, y) is s[x + 5y]; all 24 rounds run on registers (two per
// iteration, ping-ponging between the sets a and e).
KORVIX_TARGET_ARM_SHA3 void keccak_f1600_arm_sha3(std::array<std::uint64_t, 25>& s) noexcept {
    uint64x2_t a00 = vdupq_n_u64(s[0]), a10 = vdupq_n_u64(s[1]), a20 = vdupq_n_u64(s[2]);
    uint64x2_t a30 = vdupq_n_u64(s[3]), a40 = vdupq_n_u64(s[4]), a01 = vdupq_n_u64(s[5]);
    uint64x2_t a11 = vdupq_n_u64(s[6]), a21 = vdupq_n_u64(s[7]), a31 = vdupq_n_u64(s[8]);
    uint64x2_t a41 = vdupq_n_u64(s[9]), a02 = vdupq_n_u64(s[10]), a12 = vdupq_n_u64(s[11]);
    uint64x2_t a22 = vdupq_n_u64(s[12]), a32 = vdupq_n_u64(s[13]), a42 = vdupq_n_u64(s[14]);
    uint64x2_t a03 = vdupq_n_u64(s[15]), a13 = vdupq_n_u64(s[16]), a23 = vdupq_n_u64(s[17]);
    uint64x2_t a33 = vdupq_n_u64(s[18]), a43 = vdupq_n_u64(s[19]), a04 = vdupq_n_u64(s[20]);
    uint64x2_t a14 = vdupq_n_u64(s[21]), a24 = vdupq_n_u64(s[22]), a34 = vdupq_n_u64(s[23]);
    uint64x2_t a44 = vdupq_n_u64(s[24]);
    uint64x2_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42;
    uint64x2_t e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    uint64x2_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;

    for (std::size_t round = 0; round < 24; round += 2) {
        KORVIX_KECCAK_SHA3_ROUND(a, e, vdupq_n_u64(kRoundConstants[round]));
        KORVIX_KECCAK_SHA3_ROUND(e, a, vdupq_n_u64(kRoundConstants[round + 1]));
    }

    s[0] = vgetq_lane_u64(a00, 0), s[1] = vgetq_lane_u64(a10, 0), s[2] = vgetq_lane_u64(a20, 0);
    s[3] = vgetq_lane_u64(a30, 0), s[4] = vgetq_lane_u64(a40, 0), s[5] = vgetq_lane_u64(a01, 0);
    s[6] = vgetq_lane_u64(a11, 0), s[7] = vgetq_lane_u64(a21, 0), s[8] = vgetq_lane_u64(a31, 0);
    s[9] = vgetq_lane_u64(a41, 0), s[10] = vgetq_lane_u64(a02, 0), s[11] = vgetq_lane_u64(a12, 0);
    s[12] = vgetq_lane_u64(a22, 0), s[13] = vgetq_lane_u64(a32, 0), s[14] = vgetq_lane_u64(a42, 0);
    s[15] = vgetq_lane_u64(a03, 0), s[16] = vgetq_lane_u64(a13, 0), s[17] = vgetq_lane_u64(a23, 0);
    s[18] = vgetq_lane_u64(a33, 0), s[19] = vgetq_lane_u64(a43, 0), s[20] = vgetq_lane_u64(a04, 0);
    s[21] = vgetq_lane_u64(a14, 0), s[22] = vgetq_lane_u64(a24, 0), s[23] = vgetq_lane_u64(a34, 0);
    s[24] = vgetq_lane_u64(a44, 0);
}

#undef KORVIX_KECCAK_SHA3_ROUND

#endif  // __aarch64__

}  // namespace korvix
