// Bitsliced AES for the portable AES-GCM backend (aes_portable.hpp).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "aead/aes_portable.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

namespace {

// ---------------------------------------------------------------------------
// Bitsliced AES, eight blocks at a time.
//
// A 64-bit plane b holds bit b of all 64 bytes of four blocks: bit 16*blk + p
// of plane b is bit b of byte p of block blk. Byte p of an AES state is in row
// p % 4 and column p / 4 (FIPS 197 section 3.4), so inside each 16-bit group a
// column occupies four adjacent bits (rows 0..3) and the four columns follow.
// The cipher runs on words of two such planes (blocks 0-3 and 4-7), which the
// compiler maps to one 128-bit register where the target has them (SSE2 on
// x86-64, Advanced SIMD on AArch64) and to two 64-bit registers elsewhere.
using KeyPlanes = std::array<std::uint64_t, 8>;
// The round's pieces are inlined into it, keeping the planes in registers.
#define KORVIX_FLATTEN_INLINE [[gnu::always_inline]] inline
using Word = std::uint64_t __attribute__((vector_size(16)));
using Planes = std::array<Word, 8>;

// Transpose of an 8x8 bit matrix stored as bit 8*i + j = M[i][j].
std::uint64_t transpose8x8(std::uint64_t x) noexcept {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// Transpose of an 8x8 byte matrix held as eight words, byte b of word i being
// entry (i, b): afterwards byte i of word b is the old byte b of word i. Its
// own inverse. Three rounds of swapping 4, 2 and 1-byte blocks.
void transpose_bytes(KeyPlanes& w) noexcept {
    constexpr std::uint64_t kMasks[3] = {0x00000000FFFFFFFFull, 0x0000FFFF0000FFFFull, 0x00FF00FF00FF00FFull};
    for (unsigned stage = 0, d = 4; stage < 3; ++stage, d >>= 1) {
        const std::uint64_t m = kMasks[stage];
        for (unsigned i = 0; i < 8; ++i) {
            if (i & d) continue;  // public loop structure
            const std::uint64_t x = w[i], y = w[i + d];
            w[i] = (x & m) | ((y << (8 * d)) & ~m);
            w[i + d] = ((x >> (8 * d)) & m) | (y & ~m);
        }
    }
}

// 64 bytes (four blocks) -> 64-bit planes: after the bit transposes, byte b
// of word i is bit b of bytes 8i .. 8i + 7; the byte transpose then gathers
// bit b of all 64 bytes into plane b, bytes in order.
KeyPlanes bitslice4(const std::uint8_t* blocks) noexcept {
    KeyPlanes q;
    for (unsigned i = 0; i < 8; ++i) q[i] = transpose8x8(load_le64(blocks + 8 * i));
    transpose_bytes(q);
    return q;
}

// 64-bit planes -> 64 bytes (four blocks).
void unbitslice4(KeyPlanes q, std::uint8_t* blocks) noexcept {
    transpose_bytes(q);
    for (unsigned i = 0; i < 8; ++i) store_le64(blocks + 8 * i, transpose8x8(q[i]));
}

// 128 bytes (eight blocks) <-> planes.
Planes bitslice(const std::uint8_t* blocks) noexcept {
    const KeyPlanes a = bitslice4(blocks), b = bitslice4(blocks + 64);
    Planes q;
    for (unsigned i = 0; i < 8; ++i) q[i] = Word{a[i], b[i]};
    return q;
}

void unbitslice(const Planes& q, std::uint8_t* blocks) noexcept {
    KeyPlanes a, b;
    for (unsigned i = 0; i < 8; ++i) a[i] = q[i][0], b[i] = q[i][1];
    unbitslice4(a, blocks);
    unbitslice4(b, blocks + 64);
}

// SubBytes through a tower of fields. GF(2^8) is isomorphic to GF(16)^2 =
// GF(16)[y] / (y^2 + y + lambda) over GF(16) = GF(2)[z] / (z^4 + z + 1), where
// inversion costs one GF(16) inversion and five GF(16) products. The change
// of basis into the tower, and the one out of it fused with the affine map
// of FIPS 197 5.1.1, are 8x8 bit matrices derived at compile time below, and
// a static_assert checks the whole circuit against the S-box's definition
// (inversion in GF(2^8), then the affine map) on all 256 inputs.
namespace tower {

// Byte-wide arithmetic for the compile-time derivation only.
constexpr unsigned gf_mul(unsigned a, unsigned b, unsigned poly, unsigned bits) noexcept {
    unsigned r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        if ((b >> i) & 1u) r ^= a;
        a <<= 1;
        if ((a >> bits) & 1u) a ^= poly;
    }
    return r;
}
constexpr unsigned aes_mul(unsigned a, unsigned b) noexcept { return gf_mul(a, b, 0x11B, 8); }
constexpr unsigned gf16_mul(unsigned a, unsigned b) noexcept { return gf_mul(a, b, 0x13, 4); }

// The smallest lambda for which y^2 + y + lambda has no root in GF(16).
constexpr unsigned find_lambda() noexcept {
    for (unsigned lambda = 1; lambda < 16; ++lambda) {
        bool root = false;
        for (unsigned t = 0; t < 16; ++t) root = root || ((gf16_mul(t, t) ^ t) == lambda);
        if (!root) return lambda;
    }
    return 0;
}
constexpr unsigned kLambda = find_lambda();
static_assert(kLambda != 0);

// Tower elements as bytes: high nibble h, low nibble l for h y + l.
constexpr unsigned tower_mul(unsigned a, unsigned b) noexcept {
    const unsigned ah = a >> 4, al = a & 15, bh = b >> 4, bl = b & 15;
    const unsigned hh = gf16_mul(ah, bh);
    return ((hh ^ gf16_mul(ah, bl) ^ gf16_mul(al, bh)) << 4) | (gf16_mul(hh, kLambda) ^ gf16_mul(al, bl));
}

// A root beta of the AES polynomial x^8 + x^4 + x^3 + x + 1 in the tower:
// x^i -> beta^i is then a field isomorphism.
constexpr unsigned find_beta() noexcept {
    for (unsigned beta = 2; beta < 256; ++beta) {
        unsigned pw[9] = {1};
        for (unsigned i = 1; i < 9; ++i) pw[i] = tower_mul(pw[i - 1], beta);
        if ((pw[8] ^ pw[4] ^ pw[3] ^ pw[1] ^ pw[0]) == 0) return beta;
    }
    return 0;
}
constexpr unsigned kBeta = find_beta();
static_assert(kBeta != 0);

// A linear map on bytes as eight rows: bit j of row i says whether input bit
// j enters output bit i.
using Rows = std::array<std::uint8_t, 8>;

constexpr unsigned apply(const Rows& m, unsigned v) noexcept {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= static_cast<unsigned>(std::popcount(m[i] & v) & 1) << i;
    return r;
}

// The map whose value on basis vector j is f(1 << j).
template <typename F>
constexpr Rows rows_of(F f) noexcept {
    Rows m{};
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned col = f(1u << j);
        for (unsigned i = 0; i < 8; ++i) m[i] = static_cast<std::uint8_t>(m[i] | (((col >> i) & 1u) << j));
    }
    return m;
}

constexpr unsigned to_tower(unsigned a) noexcept {
    unsigned r = 0, pw = 1;
    for (unsigned i = 0; i < 8; ++i, pw = tower_mul(pw, kBeta)) r ^= ((a >> i) & 1u) ? pw : 0;
    return r;
}
constexpr unsigned from_tower(unsigned t) noexcept {
    for (unsigned a = 0; a < 256; ++a) {
        if (to_tower(a) == t) return a;
    }
    return 0;
}
// FIPS 197 5.1.1 without the constant: b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7).
constexpr unsigned affine_linear(unsigned b) noexcept {
    const unsigned rot = b | (b << 8);
    return (b ^ (rot >> 4) ^ (rot >> 5) ^ (rot >> 6) ^ (rot >> 7)) & 0xFF;
}
constexpr unsigned kAffineConstant = 0x63;

constexpr Rows kToTower = rows_of(to_tower);
constexpr Rows kFromTowerAffine = rows_of([](unsigned t) { return affine_linear(from_tower(t)); });
// h -> lambda h^2 on GF(16) (the upper nibble of the rows is unused).
constexpr Rows kSquareTimesLambda = rows_of([](unsigned h) { return gf16_mul(gf16_mul(h, h), kLambda) & 15; });

// The bitsliced circuit below, on one byte (for the static_assert).
constexpr unsigned gf16_inv(unsigned a) noexcept {
    const unsigned a2 = gf16_mul(a, a), a3 = gf16_mul(a2, a), a12 = gf16_mul(gf16_mul(a3, a3), gf16_mul(a3, a3));
    return gf16_mul(a12, a2);  // a^14
}
constexpr unsigned circuit(unsigned x) noexcept {
    const unsigned t = apply(kToTower, x), h = t >> 4, l = t & 15;
    const unsigned d = apply(kSquareTimesLambda, h) ^ gf16_mul(h, l) ^ gf16_mul(l, l);
    const unsigned dinv = gf16_inv(d);
    const unsigned inv = (gf16_mul(h, dinv) << 4) | gf16_mul(h ^ l, dinv);
    return apply(kFromTowerAffine, inv) ^ kAffineConstant;
}
constexpr unsigned reference(unsigned x) noexcept {
    // x^254 = x^-1 (0 -> 0) by square-and-multiply: 254 = 0b11111110. Few
    // steps, so the check stays within every compiler's constexpr budget.
    unsigned inv = 1;
    for (int bit = 7; bit >= 0; --bit) {
        inv = aes_mul(inv, inv);
        if ((254 >> bit) & 1) inv = aes_mul(inv, x);
    }
    return affine_linear(inv) ^ kAffineConstant;
}
constexpr bool circuit_is_the_sbox() noexcept {
    for (unsigned x = 0; x < 256; ++x) {
        if (circuit(x) != reference(x)) return false;
    }
    return reference(0x00) == 0x63 && reference(0x01) == 0x7C && reference(0x53) == 0xED;
}
static_assert(circuit_is_the_sbox());

}  // namespace tower

// Applies a compile-time linear map to planes: output i is the XOR of the
// inputs j < In that row i names. The rows are public constants, so the
// branches are settled at compile time.
template <const tower::Rows& M, std::size_t Out, std::size_t In>
KORVIX_FLATTEN_INLINE std::array<Word, Out> linear(const std::array<Word, In>& in) noexcept {
    std::array<Word, Out> out{};
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Out; ++i) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < In; ++j) {
            if ((M[i] >> j) & 1u) out[i] ^= in[j];
        }
    }
    return out;
}

// GF(16) = GF(2)[z] / (z^4 + z + 1), bitsliced on four planes.
using Nibbles = std::array<Word, 4>;

KORVIX_FLATTEN_INLINE Nibbles gf16_mul(const Nibbles& a, const Nibbles& b) noexcept {
    const Word p0 = a[0] & b[0];
    const Word p1 = (a[0] & b[1]) ^ (a[1] & b[0]);
    const Word p2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
    const Word p3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
    const Word p4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
    const Word p5 = (a[2] & b[3]) ^ (a[3] & b[2]);
    const Word p6 = a[3] & b[3];
    // z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2
    return {p0 ^ p4, p1 ^ p4 ^ p5, p2 ^ p5 ^ p6, p3 ^ p6};
}

// a^2 = a0 + a1 z^2 + a2 z^4 + a3 z^6 = (a0 + a2) + a2 z + (a1 + a3) z^2 + a3 z^3.
KORVIX_FLATTEN_INLINE Nibbles gf16_square(const Nibbles& a) noexcept { return {a[0] ^ a[2], a[2], a[1] ^ a[3], a[3]}; }

// a^-1 (0 maps to 0) as Boolean formulas of the coefficients (the algebraic
// normal form of a^14, with shared products): 10 ANDs and 19 XORs instead of
// two products and three squarings. W is a plane word, or unsigned for the
// check below.
template <typename W>
KORVIX_FLATTEN_INLINE constexpr std::array<W, 4> gf16_invert(const std::array<W, 4>& a) noexcept {
    const W p01 = a[0] & a[1], p02 = a[0] & a[2], p03 = a[0] & a[3];
    const W p12 = a[1] & a[2], p13 = a[1] & a[3], p23 = a[2] & a[3];
    const W p012 = p01 & a[2], p013 = p01 & a[3], p023 = p02 & a[3], p123 = p12 & a[3];
    const W s23 = a[2] ^ a[3], s0102 = p01 ^ p02;
    return {a[0] ^ a[1] ^ s23 ^ p02 ^ p12 ^ p012 ^ p123, s0102 ^ p12 ^ a[3] ^ p13 ^ p013, s0102 ^ s23 ^ p03 ^ p023,
            a[1] ^ s23 ^ p03 ^ p13 ^ p23 ^ p123};
}

constexpr bool gf16_invert_is_the_inverse() noexcept {
    for (unsigned a = 0; a < 16; ++a) {
        const std::array<unsigned, 4> r = gf16_invert<unsigned>({a & 1, (a >> 1) & 1, (a >> 2) & 1, a >> 3});
        const unsigned inv = r[0] | (r[1] << 1) | (r[2] << 2) | (r[3] << 3);
        if (tower::gf16_mul(a, inv) != (a == 0 ? 0u : 1u) || (a == 0 && inv != 0)) return false;
    }
    return true;
}
static_assert(gf16_invert_is_the_inverse());

// SubBytes (FIPS 197 5.1.1) on all 128 bytes: inverse of h y + l is
// h d^-1 y + (h + l) d^-1 with d = lambda h^2 + h l + l^2.
KORVIX_FLATTEN_INLINE void sub_bytes(Planes& q) noexcept {
    const Planes t = linear<tower::kToTower, 8, 8>(q);
    const Nibbles l{t[0], t[1], t[2], t[3]}, h{t[4], t[5], t[6], t[7]};
    const Nibbles hl = gf16_mul(h, l), l2 = gf16_square(l);
    Nibbles d = linear<tower::kSquareTimesLambda, 4, 4>(h);
    for (unsigned i = 0; i < 4; ++i) d[i] ^= hl[i] ^ l2[i];
    const Nibbles dinv = gf16_invert(d);
    const Nibbles new_h = gf16_mul(h, dinv);
    const Nibbles new_l = gf16_mul({h[0] ^ l[0], h[1] ^ l[1], h[2] ^ l[2], h[3] ^ l[3]}, dinv);
    q = linear<tower::kFromTowerAffine, 8, 8>(
        Planes{new_l[0], new_l[1], new_l[2], new_l[3], new_h[0], new_h[1], new_h[2], new_h[3]});
    for (unsigned i = 0; i < 8; ++i) {
        if ((tower::kAffineConstant >> i) & 1u) q[i] = ~q[i];  // i is public
    }
}

// ShiftRows (FIPS 197 5.1.2): row r takes its byte of column c from column
// c + r (mod 4). Row r is bit r of each 4-bit column inside a 16-bit group.
// Used on round keys only: the cipher below leaves ShiftRows out.
template <typename W>
W shift_rows_plane(W x) noexcept {
    const W r0 = x & 0x1111111111111111ull;
    const W r1 = ((x >> 4) & 0x0222022202220222ull) | ((x << 12) & 0x2000200020002000ull);
    const W r2 = ((x >> 8) & 0x0044004400440044ull) | ((x << 8) & 0x4400440044004400ull);
    const W r3 = ((x >> 12) & 0x0008000800080008ull) | ((x << 4) & 0x8880888088808880ull);
    return r0 | r1 | r2 | r3;
}

// Row r of every column receives row r + K (mod 4) of the same column.
template <unsigned K>
Word rotate_rows(Word x) noexcept {
    constexpr std::uint64_t kLow = 0x1111111111111111ull * ((1u << (4 - K)) - 1u);
    return ((x >> K) & kLow) | ((x << (4 - K)) & ~kLow);
}

// Column c of every block receives column c + K (mod 4).
template <unsigned K>
Word rotate_columns(Word x) noexcept {
    if constexpr (K == 0) {
        return x;
    } else {
        constexpr std::uint64_t kLow = 0x0001000100010001ull * (0xFFFFu >> (4 * K));
        return ((x >> (4 * K)) & kLow) | ((x << (16 - 4 * K)) & ~kLow);
    }
}

// ShiftRows twice: rows 1 and 3 move by two columns, rows 0 and 2 stay.
Word shift_rows_twice(Word x) noexcept {
    constexpr std::uint64_t kRows02 = 0x5555555555555555ull;
    return (x & kRows02) | (rotate_columns<2>(x) & ~kRows02);
}

// The cipher holds the state of round j as U_j = ShiftRows^-j(S_j), where S_j
// is the FIPS 197 state. Then U_(j+1) = MC_k(SubBytes(U_j)) ^ ShiftRows^-(j+1)(K_(j+1))
// for k = (j + 1) mod 4 and MC_k = ShiftRows^-k MixColumns ShiftRows^k, which
// works on diagonals instead of columns:
//   out(r, c) = 2 a(r, c) + 3 a(r+1, c+k) + a(r+2, c+2k) + a(r+3, c+3k).
// The key schedule stores the round keys already shifted back; the last round
// applies ShiftRows^14 = ShiftRows^2 once.
//
// MixColumns (FIPS 197 5.1.3) in that form, with rho(a)(r, c) = a(r+1, c+k):
//   out = 2 (a + rho a) + rho a + rho^2 (a + rho a).
template <unsigned K>
KORVIX_FLATTEN_INLINE void mix_columns(Planes& q) noexcept {
    Planes t, u;
    for (unsigned b = 0; b < 8; ++b) {
        const Word s1 = rotate_columns<K>(rotate_rows<1>(q[b]));
        t[b] = q[b] ^ s1;
        u[b] = s1 ^ rotate_columns<(2 * K) % 4>(rotate_rows<2>(t[b]));
    }
    // Multiplication of t by x (xtime): x^8 folds back as x^4 + x^3 + x + 1.
    q[0] = t[7] ^ u[0];
    q[1] = t[0] ^ t[7] ^ u[1];
    q[2] = t[1] ^ u[2];
    q[3] = t[2] ^ t[7] ^ u[3];
    q[4] = t[3] ^ t[7] ^ u[4];
    q[5] = t[4] ^ u[5];
    q[6] = t[5] ^ u[6];
    q[7] = t[6] ^ u[7];
}

// The round key's planes (four copies of it) go into both halves of each word.
KORVIX_FLATTEN_INLINE void add_round_key(Planes& q, const KeyPlanes& k) noexcept {
    for (unsigned b = 0; b < 8; ++b) q[b] ^= Word{k[b], k[b]};
}

// Round j (1 <= j <= 13) for K = j mod 4.
template <unsigned K>
void aes_round(Planes& q, const KeyPlanes& k) noexcept {
    sub_bytes(q);
    mix_columns<K>(q);
    add_round_key(q, k);
}

// AES Cipher (FIPS 197 5.1) with Nr rounds (14: AES-256, 10: AES-128) on
// eight blocks in place. Rounds 1 .. Nr - 1 go four at a time (K = 1, 2, 3,
// 0), the last full one being round Nr - 1 (K = 1, as Nr = 2 mod 4); the
// final ShiftRows^Nr is ShiftRows^2 for both.
template <unsigned Nr>
void encrypt8(const GcmKeySchedule& ks, std::uint8_t* blocks) noexcept {
    static_assert(Nr % 4 == 2);
    Planes q = bitslice(blocks);
    add_round_key(q, ks.sliced_keys[0]);
    for (unsigned j = 1; j < Nr - 1; j += 4) {
        aes_round<1>(q, ks.sliced_keys[j]);
        aes_round<2>(q, ks.sliced_keys[j + 1]);
        aes_round<3>(q, ks.sliced_keys[j + 2]);
        aes_round<0>(q, ks.sliced_keys[j + 3]);
    }
    aes_round<1>(q, ks.sliced_keys[Nr - 1]);
    sub_bytes(q);
    for (auto& w : q) w = shift_rows_twice(w);
    add_round_key(q, ks.sliced_keys[Nr]);
    unbitslice(q, blocks);
}

// SubWord of the key expansion: the S-box on four bytes.
void sub_word(std::uint8_t* w) noexcept {
    Planes q{};
    for (unsigned i = 0; i < 4; ++i) {
        for (unsigned b = 0; b < 8; ++b) q[b][0] |= std::uint64_t{(w[i] >> b) & 1u} << i;
    }
    sub_bytes(q);
    for (unsigned i = 0; i < 4; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b) v |= static_cast<unsigned>((q[b][0] >> i) & 1u) << b;
        w[i] = static_cast<std::uint8_t>(v);
    }
}

// FIPS 197 5.2 for Nk = KeyBytes / 4 words of key, Nr = Nk + 6 rounds:
// w[i] = w[i-Nk] ^ SubWord(RotWord(w[i-1])) ^ Rcon when i % Nk == 0,
// w[i-Nk] ^ SubWord(w[i-1]) when Nk = 8 and i % 8 == 4, else w[i-Nk] ^ w[i-1].
template <std::size_t KeyBytes>
void expand_key(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept {
    constexpr unsigned kNk = KeyBytes / 4, kNr = kNk + 6, kWords = 4 * (kNr + 1);
    std::uint8_t w[kWords][4];
    std::memcpy(w, key.data(), KeyBytes);
    std::uint8_t rcon = 0x01;
    for (unsigned i = kNk; i < kWords; ++i) {
        std::uint8_t t[4];
        std::memcpy(t, w[i - 1], 4);
        if (i % kNk == 0) {
            const std::uint8_t first = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = t[3];
            t[3] = first;
            sub_word(t);
            t[0] ^= rcon;
            // Rcon doubles in GF(2^8) (0x80 -> 0x1B for AES-128's last two); public.
            rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1B));
        } else if (kNk == 8 && i % kNk == 4) {
            sub_word(t);
        }
        for (unsigned j = 0; j < 4; ++j) w[i][j] = w[i - kNk][j] ^ t[j];
        secure_wipe(t, sizeof t);
    }
    for (unsigned r = 0; r <= kNr; ++r) std::memcpy(ks.round_keys[r].data(), w[4 * r], 16);
    secure_wipe(w, sizeof w);
}

}  // namespace

template <std::size_t KeyBytes>
void aes_portable_key_schedule(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept {
    constexpr unsigned kNr = KeyBytes / 4 + 6;
    expand_key<KeyBytes>(key, ks);
    for (unsigned r = 0; r <= kNr; ++r) {
        std::uint8_t copies[64];
        for (unsigned blk = 0; blk < 4; ++blk) std::memcpy(copies + 16 * blk, ks.round_keys[r].data(), 16);
        ks.sliced_keys[r] = bitslice4(copies);
        // Rounds 1..Nr-1 take ShiftRows^-r (= ShiftRows^(4 - r mod 4)) of their key.
        for (unsigned i = 0; r < kNr && i < (4 - r % 4) % 4; ++i) {
            for (auto& w : ks.sliced_keys[r]) w = shift_rows_plane(w);
        }
        secure_wipe(copies, sizeof copies);
    }
}

template <unsigned Nr>
void aes_portable_encrypt8(const GcmKeySchedule& ks, std::uint8_t* blocks) noexcept {
    encrypt8<Nr>(ks, blocks);
}

template void aes_portable_key_schedule<16>(std::span<const std::uint8_t, 16>, GcmKeySchedule&) noexcept;
template void aes_portable_key_schedule<32>(std::span<const std::uint8_t, 32>, GcmKeySchedule&) noexcept;
template void aes_portable_encrypt8<10>(const GcmKeySchedule&, std::uint8_t*) noexcept;
template void aes_portable_encrypt8<14>(const GcmKeySchedule&, std::uint8_t*) noexcept;

}  // namespace korvix::aead::detail
