// SHA-512 compression (FIPS 180-4 section 6.4.2) with the Armv8.2-A SHA512
// instructions. Two rounds per step: SHA512H computes both rounds' T1 (less
// the d it is added to) from (d, e), (f, g) and h + K + W; SHA512H2 turns
// them into the two new a values from (a, b) and c. The working variables
// sit in pairs ab, cd, ef, gh (lane 0 first), which shift by one pair every
// step: the new ef is cd + T1, the new ab comes from SHA512H2, and the old
// ab, ef become cd, gh. SHA512SU0 and SHA512SU1 extend the message schedule
// two words at a time in a ring of eight pairs.
#include "sha2/sha512_backends.hpp"

#include "base/secure.hpp"
#include "base/targets.hpp"
#include "sha2/sha512_constants.hpp"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace korvix::sha2_detail {

namespace {

// Pair j (words 2j and 2j + 1) of one block, big-endian words.
KORVIX_INLINE KORVIX_TARGET_ARM_SHA512 uint64x2_t load_pair(const std::uint8_t* block, unsigned j) noexcept {
    return vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(block + 16 * j)));
}

KORVIX_TARGET_ARM_SHA512 void compress_arm(std::array<std::uint64_t, 8>& state,
                                           std::span<const std::uint8_t> blocks) noexcept {
    uint64x2_t ab = vld1q_u64(&state[0]), cd = vld1q_u64(&state[2]);
    uint64x2_t ef = vld1q_u64(&state[4]), gh = vld1q_u64(&state[6]);
    uint64x2_t w[8];  // the schedule ring, on the stack when the loop is not unrolled: wiped below
    for (std::size_t off = 0; off < blocks.size(); off += kSha512BlockSize) {
        const std::uint8_t* block = blocks.data() + off;
        const uint64x2_t ab0 = ab, cd0 = cd, ef0 = ef, gh0 = gh;
        for (unsigned j = 0; j < 8; ++j) w[j] = load_pair(block, j);
        for (unsigned j = 0; j < 40; ++j) {
            uint64x2_t& wj = w[j % 8];
            if (j >= 8) {
                // W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16] for
                // t = 2j, 2j + 1; the pair holds W[t-16], W[t-15] until now.
                const uint64x2_t w7 = vextq_u64(w[(j + 4) % 8], w[(j + 5) % 8], 1);  // W[t-7], W[t-6]
                wj = vsha512su1q_u64(vsha512su0q_u64(wj, w[(j + 1) % 8]), w[(j + 7) % 8], w7);
            }
            const uint64x2_t kw = vaddq_u64(wj, vld1q_u64(&kRoundConstants512[2 * j]));
            // h + K + W of round 2j in lane 1, g + K + W of round 2j + 1 (whose h is g) in lane 0.
            const uint64x2_t hkw = vaddq_u64(gh, vextq_u64(kw, kw, 1));
            const uint64x2_t t1 = vsha512hq_u64(hkw, vextq_u64(ef, gh, 1), vextq_u64(cd, ef, 1));
            const uint64x2_t new_ef = vaddq_u64(cd, t1);
            const uint64x2_t new_ab = vsha512h2q_u64(t1, cd, ab);
            gh = ef;
            cd = ab;
            ef = new_ef;
            ab = new_ab;
        }
        ab = vaddq_u64(ab, ab0);
        cd = vaddq_u64(cd, cd0);
        ef = vaddq_u64(ef, ef0);
        gh = vaddq_u64(gh, gh0);
    }
    vst1q_u64(&state[0], ab);
    vst1q_u64(&state[2], cd);
    vst1q_u64(&state[4], ef);
    vst1q_u64(&state[6], gh);
    secure_wipe(w, sizeof w);
}

}  // namespace

const Sha512Ops kSha512Arm = {compress_arm};

}  // namespace korvix::sha2_detail

#endif  // __aarch64__
