// Keccak-f[1600] (FIPS 202, section 3) and the sponge (FIPS 202, section 4).
#include "keccak/keccak.hpp"

#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "keccak/keccak_backends.hpp"
#include "keccak/round_constants.hpp"

namespace korvix {
namespace {

inline std::uint64_t rotl64(std::uint64_t x, int n) noexcept { return std::rotl(x, n); }

}  // namespace

// One round (theta, rho, pi, chi, iota) from the lane set A into the lane set
// E. Lane (x, y) of a set is the local A##xy. Output row Y of chi takes, at
// column X, the lane (x, y) = (3 * (Y - 3X) mod 5, X) after theta, rotated by
// its rho offset (pi moves lane (x, y) to (y, 2x + 3y)).
//
// Lane complementing: the lanes (0,0), (0,1), (3,1), (4,2), (1,3), (0,4) are
// held complemented for the whole permutation. Theta, rho and pi are linear
// and carry the complements along (columns 0, 1, 3 and 4 hold an odd number
// of them, so D[1] and D[3] come out complemented and flip their columns);
// the chi formulas below are b0 ^ (~b1 & b2) rewritten by De Morgan for the
// complements each row receives, such that the output carries the same six
// complements. This needs 7 NOTs per round instead of 25.
#define KORVIX_KECCAK_ROUND(A, E, rc)               \
    do {                                            \
        c0 = A##00 ^ A##01 ^ A##02 ^ A##03 ^ A##04; \
        c1 = A##10 ^ A##11 ^ A##12 ^ A##13 ^ A##14; \
        c2 = A##20 ^ A##21 ^ A##22 ^ A##23 ^ A##24; \
        c3 = A##30 ^ A##31 ^ A##32 ^ A##33 ^ A##34; \
        c4 = A##40 ^ A##41 ^ A##42 ^ A##43 ^ A##44; \
        d0 = c4 ^ rotl64(c1, 1);                    \
        d1 = c0 ^ rotl64(c2, 1);                    \
        d2 = c1 ^ rotl64(c3, 1);                    \
        d3 = c2 ^ rotl64(c4, 1);                    \
        d4 = c3 ^ rotl64(c0, 1);                    \
        /* row 0 */                                 \
        b0 = A##00 ^ d0;                            \
        b1 = rotl64(A##11 ^ d1, 44);                \
        b2 = rotl64(A##22 ^ d2, 43);                \
        b3 = rotl64(A##33 ^ d3, 21);                \
        b4 = rotl64(A##44 ^ d4, 14);                \
        E##00 = b0 ^ (b1 & b2) ^ (rc);              \
        E##10 = b1 ^ (b2 | b3);                     \
        E##20 = b2 ^ (b3 & b4);                     \
        E##30 = b3 ^ (b4 | b0);                     \
        E##40 = b4 ^ (b0 & ~b1);                    \
        /* row 1 */                                 \
        b0 = rotl64(A##30 ^ d3, 28);                \
        b1 = rotl64(A##41 ^ d4, 20);                \
        b2 = rotl64(A##02 ^ d0, 3);                 \
        b3 = rotl64(A##13 ^ d1, 45);                \
        b4 = rotl64(A##24 ^ d2, 61);                \
        E##01 = b0 ^ (~b1 & b2);                    \
        E##11 = b1 ^ (~b2 & b3);                    \
        E##21 = b2 ^ (~b3 & b4);                    \
        E##31 = b3 ^ (b4 | b0);                     \
        E##41 = b4 ^ (b0 & b1);                     \
        /* row 2 */                                 \
        b0 = rotl64(A##10 ^ d1, 1);                 \
        b1 = rotl64(A##21 ^ d2, 6);                 \
        b2 = rotl64(A##32 ^ d3, 25);                \
        b3 = rotl64(A##43 ^ d4, 8);                 \
        b4 = rotl64(A##04 ^ d0, 18);                \
        E##02 = b0 ^ (b1 | b2);                     \
        E##12 = b1 ^ (b2 & b3);                     \
        E##22 = b2 ^ (b3 | b4);                     \
        E##32 = b3 ^ (b4 & ~b0);                    \
        E##42 = b4 ^ (b0 & b1);                     \
        /* row 3 */                                 \
        b0 = rotl64(A##40 ^ d4, 27);                \
        b1 = rotl64(A##01 ^ d0, 36);                \
        b2 = rotl64(A##12 ^ d1, 10);                \
        b3 = rotl64(A##23 ^ d2, 15);                \
        b4 = rotl64(A##34 ^ d3, 56);                \
        E##03 = b0 ^ (b1 & ~b2);                    \
        E##13 = b1 ^ (b2 & b3);                     \
        E##23 = b2 ^ (b3 | b4);                     \
        E##33 = b3 ^ (b4 & b0);                     \
        E##43 = b4 ^ (b0 | b1);                     \
        /* row 4 */                                 \
        b0 = rotl64(A##20 ^ d2, 62);                \
        b1 = rotl64(A##31 ^ d3, 55);                \
        b2 = rotl64(A##42 ^ d4, 39);                \
        b3 = rotl64(A##03 ^ d0, 41);                \
        b4 = rotl64(A##14 ^ d1, 2);                 \
        E##04 = b0 ^ (b1 | b2);                     \
        E##14 = b1 ^ (b2 & b3);                     \
        E##24 = b2 ^ (b3 | b4);                     \
        E##34 = b3 ^ (b4 & b0);                     \
        E##44 = b4 ^ (b0 | ~b1);                    \
    } while (0)

// The rho offsets used above are FIPS 202 Table 2; the lanes stay in locals
// for all 24 rounds (two per iteration, ping-ponging between the sets a and
// e) and are written back once.
void keccak_f1600_portable(std::array<std::uint64_t, 25>& s) noexcept {
    std::uint64_t a00 = ~s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
    std::uint64_t a01 = ~s[5], a11 = s[6], a21 = s[7], a31 = ~s[8], a41 = s[9];
    std::uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = ~s[14];
    std::uint64_t a03 = s[15], a13 = ~s[16], a23 = s[17], a33 = s[18], a43 = s[19];
    std::uint64_t a04 = ~s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
    std::uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42;
    std::uint64_t e03, e13, e23, e33, e43, e04, e14, e24, e34, e44;
    std::uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;

    for (std::size_t round = 0; round < 24; round += 2) {
        KORVIX_KECCAK_ROUND(a, e, kRoundConstants[round]);
        KORVIX_KECCAK_ROUND(e, a, kRoundConstants[round + 1]);
    }

    s[0] = ~a00, s[1] = a10, s[2] = a20, s[3] = a30, s[4] = a40;
    s[5] = ~a01, s[6] = a11, s[7] = a21, s[8] = ~a31, s[9] = a41;
    s[10] = a02, s[11] = a12, s[12] = a22, s[13] = a32, s[14] = ~a42;
    s[15] = a03, s[16] = ~a13, s[17] = a23, s[18] = a33, s[19] = a43;
    s[20] = ~a04, s[21] = a14, s[22] = a24, s[23] = a34, s[24] = a44;
}

#undef KORVIX_KECCAK_ROUND

// The permutation of the Keccak backend in use (keccak_multi.cpp): in xmm
// registers with Avx512, with the SHA3 extension with ArmSha3, the portable
// one otherwise.
void keccak_f1600(std::array<std::uint64_t, 25>& s) noexcept { keccak_dispatch.ops().f1600(s); }

// Whole 64-bit lanes where the data allows, single bytes at the two edges.
void keccak_xor_bytes(std::array<std::uint64_t, 25>& lanes, std::size_t offset,
                      std::span<const std::uint8_t> data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0 && (offset & 7) != 0) {
        lanes[offset >> 3] ^= std::uint64_t{*p} << (8 * (offset & 7));
        ++p, ++offset, --n;
    }
    for (; n >= 8; p += 8, offset += 8, n -= 8) lanes[offset >> 3] ^= load_le64(p);
    for (std::size_t i = 0; i < n; ++i) {
        lanes[(offset + i) >> 3] ^= std::uint64_t{p[i]} << (8 * ((offset + i) & 7));
    }
}

void keccak_extract_bytes(const std::array<std::uint64_t, 25>& lanes, std::size_t offset,
                          std::span<std::uint8_t> out) noexcept {
    std::uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0 && (offset & 7) != 0) {
        *p = static_cast<std::uint8_t>(lanes[offset >> 3] >> (8 * (offset & 7)));
        ++p, ++offset, --n;
    }
    for (; n >= 8; p += 8, offset += 8, n -= 8) store_le64(p, lanes[offset >> 3]);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::uint8_t>(lanes[(offset + i) >> 3] >> (8 * ((offset + i) & 7)));
    }
}

void sponge_absorb(KeccakState& s, std::size_t rate, std::span<const std::uint8_t> data) noexcept {
    std::size_t pos = s.pos;
    if (pos > 0) {
        const std::size_t room = rate - pos;
        if (data.size() < room) {
            keccak_xor_bytes(s.lanes, pos, data);
            s.pos = static_cast<std::uint8_t>(pos + data.size());
            return;
        }
        keccak_xor_bytes(s.lanes, pos, data.first(room));
        keccak_f1600(s.lanes);
        data = data.subspan(room);
    }
    // Whole blocks in one call to the backend (the AVX-512 one keeps the
    // lanes in registers between them); every standard rate is whole words.
    if (const std::size_t blocks = data.size() / rate; blocks > 0 && rate % 8 == 0 && rate <= 168) {
        keccak_dispatch.ops().absorb(s.lanes, rate / 8, data.data(), blocks);
        data = data.subspan(blocks * rate);
    }
    while (data.size() >= rate) {
        keccak_xor_bytes(s.lanes, 0, data.first(rate));
        keccak_f1600(s.lanes);
        data = data.subspan(rate);
    }
    keccak_xor_bytes(s.lanes, 0, data);
    s.pos = static_cast<std::uint8_t>(data.size());
}

void sponge_finalize(KeccakState& s, std::size_t rate, std::uint8_t domain) noexcept {
    s.lanes[s.pos >> 3] ^= std::uint64_t{domain} << (8 * (s.pos & 7));
    s.lanes[(rate - 1) >> 3] ^= std::uint64_t{0x80} << (8 * ((rate - 1) & 7));
    s.pos = 0;
}

void sponge_squeeze(KeccakState& s, std::size_t rate, std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        keccak_f1600(s.lanes);
        const std::size_t take = out.size() < rate ? out.size() : rate;
        keccak_extract_bytes(s.lanes, 0, out.first(take));
        out = out.subspan(take);
    }
}

}  // namespace korvix
