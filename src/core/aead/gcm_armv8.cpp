// AES-GCM (AES-256 and AES-128) with the Armv8-A Cryptographic Extension: AESE/AESMC for the
// cipher, PMULL/PMULL2 for GHASH; eight blocks in flight and GHASH over eight
// blocks at a time with a single reduction. Compiled for its target with
// function attributes; only called when backend_available(GcmBackend::ArmV8).
#include "aead/gcm_backends.hpp"
#include "base/bytes.hpp"
#include "base/targets.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <bit>
#include <cstring>

namespace korvix::aead::detail {

namespace {

static_assert(std::endian::native == std::endian::little, "lane layout assumes little-endian AArch64");

constexpr std::size_t kWide = 8;  // blocks per round of the main loops
// The loops over the kWide blocks are unrolled so that the blocks stay in
// registers (32 vector registers hold 8 blocks, up to 15 round keys and GHASH).

// The Nr + 1 round keys of AES with Nr rounds (14: AES-256, 10: AES-128);
// the functions taking them are instantiated once per key size.
template <unsigned Nr>
struct RoundKeys {
    uint8x16_t k[Nr + 1];
};

template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO RoundKeys<Nr> load_round_keys(const GcmKeySchedule& ks) noexcept {
    RoundKeys<Nr> rk;
    for (unsigned r = 0; r <= Nr; ++r) rk.k[r] = vld1q_u8(ks.round_keys[r].data());
    return rk;
}

// AESE is AddRoundKey, SubBytes and ShiftRows; AESMC is MixColumns. So the
// first Nr - 1 round keys each start a full round, key Nr - 1 starts the last
// round (no MixColumns) and key Nr is added at the end.
template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO inline uint8x16_t encrypt_block(const RoundKeys<Nr>& rk, uint8x16_t x) noexcept {
    for (unsigned r = 0; r < Nr - 1; ++r) x = vaesmcq_u8(vaeseq_u8(x, rk.k[r]));
    return veorq_u8(vaeseq_u8(x, rk.k[Nr - 1]), rk.k[Nr]);
}

// Field elements are uint64x2_t {low, high} of the block read as a big-endian
// 128-bit integer: a full byte reversal converts between the two.
KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t to_field(uint8x16_t block) noexcept {
    static constexpr std::uint8_t kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    return vreinterpretq_u64_u8(vqtbl1q_u8(block, vld1q_u8(kReverse)));
}
KORVIX_TARGET_ARM_CRYPTO inline uint8x16_t to_block(uint64x2_t x) noexcept {
    return vreinterpretq_u8_u64(to_field(vreinterpretq_u8_u64(x)));
}

// Counter block `i` from the block holding the nonce: the last word is i in
// big-endian order. uint32_t arithmetic on i is inc32 of SP 800-38D.
KORVIX_TARGET_ARM_CRYPTO inline uint8x16_t counter_block(uint32x4_t nonce_block, std::uint32_t i) noexcept {
    return vreinterpretq_u8_u32(vsetq_lane_u32(__builtin_bswap32(i), nonce_block, 3));
}

// Blocks ctr .. ctr + 7, encrypted; `ctr` advances by eight.
template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO inline void keystream8(const RoundKeys<Nr>& rk, uint32x4_t nonce_block, std::uint32_t& ctr,
                                                uint8x16_t out[kWide]) noexcept {
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kWide; ++j) out[j] = counter_block(nonce_block, ctr + static_cast<std::uint32_t>(j));
    ctr += kWide;
#pragma GCC unroll 16
    for (unsigned r = 0; r < Nr - 1; ++r) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j) out[j] = vaesmcq_u8(vaeseq_u8(out[j], rk.k[r]));
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kWide; ++j) out[j] = veorq_u8(vaeseq_u8(out[j], rk.k[Nr - 1]), rk.k[Nr]);
}

// Carry-less products of the low words (PMULL) and of the high words (PMULL2).
KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t clmul_low(uint64x2_t a, uint64x2_t b) noexcept {
    return vreinterpretq_u64_p128(
        vmull_p64(vgetq_lane_p64(vreinterpretq_p64_u64(a), 0), vgetq_lane_p64(vreinterpretq_p64_u64(b), 0)));
}
KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t clmul_high(uint64x2_t a, uint64x2_t b) noexcept {
    return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

inline uint64x2_t swap_halves(uint64x2_t x) noexcept { return vextq_u64(x, x, 1); }

// Unreduced 256-bit sums of carry-less products, as low, middle, high parts.
struct Wide {
    uint64x2_t lo, mid, hi;
};

// w += x * h, with h_swapped = h with its halves exchanged (so the two middle
// products are again a low and a high product).
KORVIX_TARGET_ARM_CRYPTO inline void mul_add(Wide& w, uint64x2_t x, uint64x2_t h, uint64x2_t h_swapped) noexcept {
    w.lo = veorq_u64(w.lo, clmul_low(x, h));
    w.hi = veorq_u64(w.hi, clmul_high(x, h));
    w.mid = veorq_u64(w.mid, veorq_u64(clmul_low(x, h_swapped), clmul_high(x, h_swapped)));
}

// Montgomery reduction by z^128 of the reflected product (see gf128_mul_x in
// gcm_portable.cpp): two folds of 64 bits with c = 0xC2 << 56.
KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t reduce(const Wide& w) noexcept {
    const poly64_t c = 0xC200000000000000ull;
    const uint64x2_t zero = vdupq_n_u64(0);
    uint64x2_t lo = veorq_u64(w.lo, vextq_u64(zero, w.mid, 1));  // + mid * z^64, low half
    const uint64x2_t hi = veorq_u64(w.hi, vextq_u64(w.mid, zero, 1));
    for (int fold = 0; fold < 2; ++fold) {
        const poly64_t low = vgetq_lane_p64(vreinterpretq_p64_u64(lo), 0);
        lo = veorq_u64(swap_halves(lo), vreinterpretq_u64_p128(vmull_p64(low, c)));
    }
    return veorq_u64(hi, lo);
}

KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t power(const GcmKeySchedule& ks, std::size_t i) noexcept {
    return vld1q_u64(ks.h_powers[i].data());
}

// acc' = (acc ^ X_0) H^n ^ X_1 H^(n-1) ^ ... ^ X_(n-1) H for n <= kGcmMaxPowers
// blocks given as field elements.
KORVIX_TARGET_ARM_CRYPTO inline uint64x2_t ghash_n(const GcmKeySchedule& ks, uint64x2_t acc, const uint64x2_t* x,
                                                   std::size_t n) noexcept {
    const uint64x2_t zero = vdupq_n_u64(0);
    Wide w{zero, zero, zero};
    const std::size_t first = kGcmMaxPowers - n;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < n; ++j) {
        const uint64x2_t h = power(ks, first + j);
        mul_add(w, j == 0 ? veorq_u64(acc, x[0]) : x[j], h, swap_halves(h));
    }
    return reduce(w);
}

// GHASH over bytes (zero-padding the last partial block).
KORVIX_TARGET_ARM_CRYPTO uint64x2_t ghash_bytes(const GcmKeySchedule& ks, uint64x2_t acc, Bytes data) noexcept {
    uint64x2_t x[kWide];
    std::size_t off = 0;
    for (; off + 16 * kWide <= data.size(); off += 16 * kWide) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j) x[j] = to_field(vld1q_u8(data.data() + off + 16 * j));
        acc = ghash_n(ks, acc, x, kWide);
    }
    std::uint8_t buf[16 * kWide];
    const std::size_t n = gcm_padded_rest<kWide>(data, buf);
    if (n == 0) return acc;
    for (std::size_t j = 0; j < n; ++j) x[j] = to_field(vld1q_u8(buf + 16 * j));
    return ghash_n(ks, acc, x, n);
}

// The last GHASH block len(A) || len(C) in bits, then the tag E(J0) ^ S.
template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO void finish_tag(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, uint64x2_t acc,
                                         uint32x4_t nonce_block, std::size_t aad_len, std::size_t text_len,
                                         std::uint8_t* tag) noexcept {
    const uint64x2_t lengths =
        vcombine_u64(vcreate_u64(std::uint64_t{text_len} * 8), vcreate_u64(std::uint64_t{aad_len} * 8));
    acc = ghash_n(ks, acc, &lengths, 1);
    vst1q_u8(tag, veorq_u8(encrypt_block(rk, counter_block(nonce_block, 1)), to_block(acc)));
}

KORVIX_TARGET_ARM_CRYPTO uint32x4_t load_nonce(Nonce nonce) noexcept {
    return vreinterpretq_u32_u8(vld1q_u8(gcm_counter_block(nonce, 0).data()));
}

// What a seal or open carries along: the round keys, the nonce, the GHASH
// accumulator (after the associated data) and the next counter value.
template <unsigned Nr>
struct Pass {
    RoundKeys<Nr> rk;
    uint32x4_t nonce_block;
    uint64x2_t acc;
    std::uint32_t ctr;
};

template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO Pass<Nr> begin_pass(const GcmKeySchedule& ks, Nonce nonce, Bytes aad) noexcept {
    // Counter block 1 masks the tag; data starts at block 2.
    return {load_round_keys<Nr>(ks), load_nonce(nonce), ghash_bytes(ks, vdupq_n_u64(0), aad), 2};
}

// The last in.size() < 128 bytes: keystream through a padded local buffer.
template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO void gctr_tail(const RoundKeys<Nr>& rk, uint32x4_t nonce_block, std::uint32_t ctr, Bytes in,
                                        MutBytes out) noexcept {
    uint8x16_t ksb[kWide];
    keystream8(rk, nonce_block, ctr, ksb);
    std::uint8_t buf[16 * kWide] = {};
    copy_bytes(buf, in);
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kWide; ++j) vst1q_u8(buf + 16 * j, veorq_u8(vld1q_u8(buf + 16 * j), ksb[j]));
    copy_bytes(out, std::span<const std::uint8_t>(buf, in.size()));
}

template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO void armv8_seal(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                                         std::span<std::uint8_t, 16> tag) noexcept {
    Pass<Nr> p = begin_pass<Nr>(ks, nonce, aad);
    const std::size_t n = in.size();
    std::size_t off = 0;
    // Software pipeline: each step hashes the previous step's ciphertext
    // (held in `prev`) while its own AES rounds run.
    uint8x16_t x[kWide];
    uint64x2_t prev[kWide];
    bool pending = false;
    for (; off + 16 * kWide <= n; off += 16 * kWide) {
        keystream8(p.rk, p.nonce_block, p.ctr, x);
        if (pending) p.acc = ghash_n(ks, p.acc, prev, kWide);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j) {
            x[j] = veorq_u8(x[j], vld1q_u8(in.data() + off + 16 * j));
            vst1q_u8(out.data() + off + 16 * j, x[j]);
            prev[j] = to_field(x[j]);
        }
        pending = true;
    }
    if (pending) p.acc = ghash_n(ks, p.acc, prev, kWide);
    if (off < n) {
        gctr_tail(p.rk, p.nonce_block, p.ctr, in.subspan(off), out.subspan(off));
        p.acc = ghash_bytes(ks, p.acc, out.subspan(off));
    }
    finish_tag(ks, p.rk, p.acc, p.nonce_block, aad.size(), n, tag.data());
}

// Decrypts while hashing the ciphertext (one pass); on a tag mismatch the
// output is overwritten with zeros before returning.
template <unsigned Nr>
KORVIX_TARGET_ARM_CRYPTO bool armv8_open(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                                         std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept {
    Pass<Nr> p = begin_pass<Nr>(ks, nonce, aad);
    const std::size_t n = in.size();
    std::size_t off = 0;
    uint8x16_t c[kWide], x[kWide];
    uint64x2_t f[kWide];
    for (; off + 16 * kWide <= n; off += 16 * kWide) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j) c[j] = vld1q_u8(in.data() + off + 16 * j);
        keystream8(p.rk, p.nonce_block, p.ctr, x);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kWide; ++j) {
            vst1q_u8(out.data() + off + 16 * j, veorq_u8(x[j], c[j]));
            f[j] = to_field(c[j]);
        }
        p.acc = ghash_n(ks, p.acc, f, kWide);
    }
    if (off < n) {
        p.acc = ghash_bytes(ks, p.acc, in.subspan(off));  // before in-place decryption
        gctr_tail(p.rk, p.nonce_block, p.ctr, in.subspan(off), out.subspan(off));
    }
    std::uint8_t computed[16];
    finish_tag(ks, p.rk, p.acc, p.nonce_block, aad.size(), n, computed);
    return gcm_finish_open(computed, tag, out);
}

// SubWord (FIPS 197 5.2) of a word held little-endian: AESE with a zero round
// key on four copies of it. ShiftRows then only moves equal bytes within a
// row, so every column comes out as SubWord of the word.
KORVIX_TARGET_ARM_CRYPTO inline std::uint32_t sub_word(std::uint32_t w) noexcept {
    const uint8x16_t x = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
    return vgetq_lane_u32(vreinterpretq_u32_u8(x), 0);
}

// FIPS 197 5.2 for Nk = KeyBytes / 4, on little-endian words (byte j of
// word i is its bits 8j .. 8j + 7, so RotWord is a right rotation by 8 and
// Rcon lands in byte 0).
template <std::size_t KeyBytes>
KORVIX_TARGET_ARM_CRYPTO void expand_key(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept {
    constexpr unsigned kNk = KeyBytes / 4, kNr = kNk + 6, kWords = 4 * (kNr + 1);
    std::uint32_t w[kWords];
    std::memcpy(w, key.data(), KeyBytes);
    std::uint32_t rcon = 0x01;
    for (unsigned i = kNk; i < kWords; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % kNk == 0) {
            t = sub_word(std::rotr(t, 8)) ^ rcon;
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11B);  // doubling in GF(2^8); public
        } else if (kNk == 8 && i % kNk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - kNk] ^ t;
    }
    for (unsigned r = 0; r <= kNr; ++r) std::memcpy(ks.round_keys[r].data(), w + 4 * r, 16);
    secure_wipe(w, sizeof w);
}

// ks.h_powers[16 - k] = H^k * x^-1 for k = 1..16.
KORVIX_TARGET_ARM_CRYPTO void set_hash_key(GcmKeySchedule& ks, uint8x16_t h_block) noexcept {
    const uint64x2_t h_value = to_field(h_block);
    const auto hx = gcm_times_x_inverse(vgetq_lane_u64(h_value, 0), vgetq_lane_u64(h_value, 1));
    const uint64x2_t h = vld1q_u64(hx.data());
    const uint64x2_t h_swapped = swap_halves(h);
    uint64x2_t p = h;
    for (std::size_t k = 1; k <= kGcmMaxPowers; ++k) {
        vst1q_u64(ks.h_powers[kGcmMaxPowers - k].data(), p);
        const uint64x2_t zero = vdupq_n_u64(0);
        Wide w{zero, zero, zero};
        mul_add(w, p, h, h_swapped);
        p = reduce(w);  // H^k x^-1 * H x^-1 * x = H^(k+1) x^-1
    }
}

template <std::size_t KeyBytes>
KORVIX_TARGET_ARM_CRYPTO void armv8_setup(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept {
    constexpr unsigned kNr = KeyBytes / 4 + 6;
    expand_key<KeyBytes>(key, ks);
    set_hash_key(ks, encrypt_block(load_round_keys<kNr>(ks), vdupq_n_u8(0)));
}

}  // namespace

const GcmOps kGcmArmV8 = {GcmBackend::ArmV8,
                          {armv8_setup<32>, armv8_seal<14>, armv8_open<14>, nullptr, nullptr},
                          {armv8_setup<16>, armv8_seal<10>, armv8_open<10>, nullptr, nullptr}};

}  // namespace korvix::aead::detail

#endif  // __aarch64__
