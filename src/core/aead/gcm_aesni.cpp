// AES-GCM (AES-256 and AES-128) with AES-NI and PCLMULQDQ on 128-bit registers: eight blocks
// in flight, GHASH over eight blocks at a time with a single reduction.
// Compiled for its target with function attributes; only called when
// backend_available(GcmBackend::AesNi).
#include "aead/gcm_backends.hpp"
#include "base/bytes.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace korvix::aead::detail {

namespace {

constexpr std::size_t kWide = 8;  // blocks per round of the main loops

// The Nr + 1 round keys of AES with Nr rounds (14: AES-256, 10: AES-128);
// the functions taking them are instantiated once per key size.
template <unsigned Nr>
struct RoundKeys {
    __m128i k[Nr + 1];
};

template <unsigned Nr>
KORVIX_TARGET_AESNI RoundKeys<Nr> load_round_keys(const GcmKeySchedule& ks) noexcept {
    RoundKeys<Nr> rk;
    for (unsigned r = 0; r <= Nr; ++r)
        rk.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks.round_keys[r].data()));
    return rk;
}

// Byte order reversal: a block <-> its big-endian 128-bit integer.
KORVIX_TARGET_AESNI inline __m128i bswap128(__m128i x) noexcept {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

KORVIX_TARGET_AESNI inline __m128i load16(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KORVIX_TARGET_AESNI inline void store16(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <unsigned Nr>
KORVIX_TARGET_AESNI inline __m128i encrypt_block(const RoundKeys<Nr>& rk, __m128i x) noexcept {
    x = _mm_xor_si128(x, rk.k[0]);
    for (unsigned r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, rk.k[r]);
    return _mm_aesenclast_si128(x, rk.k[Nr]);
}

// Eight consecutive counter blocks from `ctr` (kept byte-reversed, so the
// 32-bit counter is the low lane), encrypted; `ctr` advances by eight.
template <unsigned Nr>
KORVIX_TARGET_AESNI inline void keystream8(const RoundKeys<Nr>& rk, __m128i& ctr, __m128i out[kWide]) noexcept {
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    for (std::size_t j = 0; j < kWide; ++j) {
        out[j] = _mm_xor_si128(bswap128(ctr), rk.k[0]);
        ctr = _mm_add_epi32(ctr, one);  // inc32: wraps modulo 2^32 like SP 800-38D
    }
    for (unsigned r = 1; r < Nr; ++r) {
        for (std::size_t j = 0; j < kWide; ++j) out[j] = _mm_aesenc_si128(out[j], rk.k[r]);
    }
    for (std::size_t j = 0; j < kWide; ++j) out[j] = _mm_aesenclast_si128(out[j], rk.k[Nr]);
}

// Unreduced 256-bit sums of carry-less products, as low, middle, high parts.
struct Wide {
    __m128i lo, mid, hi;
};

KORVIX_TARGET_AESNI inline void mul_add(Wide& w, __m128i x, __m128i h) noexcept {
    w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(x, h, 0x00));
    w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(x, h, 0x11));
    w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(x, h, 0x01), _mm_clmulepi64_si128(x, h, 0x10)));
}

// Montgomery reduction by z^128 of the reflected product (see gf128_mul_x in
// gcm_portable.cpp): two folds of 64 bits with c = 0xC2 << 56.
KORVIX_TARGET_AESNI inline __m128i reduce(const Wide& w) noexcept {
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ull));
    __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
    const __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    return _mm_xor_si128(hi, lo);
}

KORVIX_TARGET_AESNI inline __m128i power(const GcmKeySchedule& ks, std::size_t i) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks.h_powers[i].data()));
}

// acc' = (acc ^ X_0) H^n ^ X_1 H^(n-1) ^ ... ^ X_(n-1) H for n <= kGcmMaxPowers
// blocks given as big-endian integers.
KORVIX_TARGET_AESNI inline __m128i ghash_n(const GcmKeySchedule& ks, __m128i acc, const __m128i* x,
                                           std::size_t n) noexcept {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    const std::size_t first = kGcmMaxPowers - n;
    mul_add(w, _mm_xor_si128(acc, x[0]), power(ks, first));
    for (std::size_t j = 1; j < n; ++j) mul_add(w, x[j], power(ks, first + j));
    return reduce(w);
}

// GHASH over bytes (zero-padding the last partial block).
KORVIX_TARGET_AESNI __m128i ghash_bytes(const GcmKeySchedule& ks, __m128i acc, Bytes data) noexcept {
    __m128i x[kWide];
    std::size_t off = 0;
    for (; off + 16 * kWide <= data.size(); off += 16 * kWide) {
        for (std::size_t j = 0; j < kWide; ++j) x[j] = bswap128(load16(data.data() + off + 16 * j));
        acc = ghash_n(ks, acc, x, kWide);
    }
    std::uint8_t buf[16 * kWide];
    const std::size_t n = gcm_padded_rest<kWide>(data, buf);
    if (n == 0) return acc;
    for (std::size_t j = 0; j < n; ++j) x[j] = bswap128(load16(buf + 16 * j));
    return ghash_n(ks, acc, x, n);
}

// The last GHASH block len(A) || len(C) in bits, then the tag E(J0) ^ S.
template <unsigned Nr>
KORVIX_TARGET_AESNI void finish_tag(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, __m128i acc, Nonce nonce,
                                    std::size_t aad_len, std::size_t text_len, std::uint8_t* tag) noexcept {
    const __m128i lengths = _mm_set_epi64x(static_cast<long long>(std::uint64_t{aad_len} * 8),
                                           static_cast<long long>(std::uint64_t{text_len} * 8));
    acc = ghash_n(ks, acc, &lengths, 1);
    const __m128i j0 = load16(gcm_counter_block(nonce, 1).data());
    store16(tag, _mm_xor_si128(encrypt_block(rk, j0), bswap128(acc)));
}

// Counter block 2 (the first one for data), byte-reversed.
KORVIX_TARGET_AESNI __m128i first_counter(Nonce nonce) noexcept {
    return bswap128(load16(gcm_counter_block(nonce, 2).data()));
}

// The last in.size() < 128 bytes: keystream through a padded local buffer.
template <unsigned Nr>
KORVIX_TARGET_AESNI void gctr_tail(const RoundKeys<Nr>& rk, __m128i ctr, Bytes in, MutBytes out) noexcept {
    __m128i ksb[kWide];
    keystream8(rk, ctr, ksb);
    std::uint8_t buf[16 * kWide] = {};
    copy_bytes(buf, in);
    for (std::size_t j = 0; j < kWide; ++j) store16(buf + 16 * j, _mm_xor_si128(load16(buf + 16 * j), ksb[j]));
    copy_bytes(out, std::span<const std::uint8_t>(buf, in.size()));
}

template <unsigned Nr>
KORVIX_TARGET_AESNI void aesni_seal(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                                    std::span<std::uint8_t, 16> tag) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    __m128i ctr = first_counter(nonce);
    const std::size_t n = in.size();
    std::size_t off = 0;
    // Software pipeline: each step hashes the previous step's ciphertext
    // (held in `prev`) while its own AES rounds run.
    __m128i x[kWide], prev[kWide];
    bool pending = false;
    for (; off + 16 * kWide <= n; off += 16 * kWide) {
        keystream8(rk, ctr, x);
        if (pending) acc = ghash_n(ks, acc, prev, kWide);
        for (std::size_t j = 0; j < kWide; ++j) {
            x[j] = _mm_xor_si128(x[j], load16(in.data() + off + 16 * j));
            store16(out.data() + off + 16 * j, x[j]);
            prev[j] = bswap128(x[j]);
        }
        pending = true;
    }
    if (pending) acc = ghash_n(ks, acc, prev, kWide);
    if (off < n) {
        gctr_tail(rk, ctr, in.subspan(off), out.subspan(off));
        acc = ghash_bytes(ks, acc, out.subspan(off));
    }
    finish_tag(ks, rk, acc, nonce, aad.size(), n, tag.data());
}

// Decrypts while hashing the ciphertext (one pass); on a tag mismatch the
// output is overwritten with zeros before returning.
template <unsigned Nr>
KORVIX_TARGET_AESNI bool aesni_open(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                                    std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    __m128i ctr = first_counter(nonce);
    const std::size_t n = in.size();
    std::size_t off = 0;
    __m128i c[kWide], x[kWide];
    for (; off + 16 * kWide <= n; off += 16 * kWide) {
        for (std::size_t j = 0; j < kWide; ++j) c[j] = load16(in.data() + off + 16 * j);
        keystream8(rk, ctr, x);
        for (std::size_t j = 0; j < kWide; ++j) {
            store16(out.data() + off + 16 * j, _mm_xor_si128(x[j], c[j]));
            c[j] = bswap128(c[j]);
        }
        acc = ghash_n(ks, acc, c, kWide);
    }
    if (off < n) {
        acc = ghash_bytes(ks, acc, in.subspan(off));  // before in-place decryption
        gctr_tail(rk, ctr, in.subspan(off), out.subspan(off));
    }
    std::uint8_t computed[16];
    finish_tag(ks, rk, acc, nonce, aad.size(), n, computed);
    return gcm_finish_open(computed, tag, out);
}

// Dwords [a, b, c, d] -> [a, a^b, a^b^c, a^b^c^d].
KORVIX_TARGET_AESNI inline __m128i prefix_xor(__m128i t) noexcept {
    t = _mm_xor_si128(t, _mm_slli_si128(t, 4));
    return _mm_xor_si128(t, _mm_slli_si128(t, 8));
}

// Round keys 2i and 2i + 1 of the FIPS 197 5.2 expansion (Nk = 8) from the
// two before them. AESKEYGENASSIST yields RotWord(SubWord(dword 3)) ^ Rcon in
// dword 3 and SubWord(dword 3) in dword 2; RotWord and SubWord commute.
template <int Rcon>
KORVIX_TARGET_AESNI inline __m128i keygen_assist(__m128i x) noexcept {
#if defined(KORVIX_CT_MSAN)
    // The MemorySanitizer check build cannot follow secrets through
    // AESKEYGENASSIST: it runs on a defined copy, the result marked as x is.
    return ct::check_taint_as(_mm_aeskeygenassist_si128(ct::check_defined(x), Rcon), x);
#else
    return _mm_aeskeygenassist_si128(x, Rcon);
#endif
}

template <int Rcon>
KORVIX_TARGET_AESNI inline void expand_pair(__m128i* k, std::size_t i) noexcept {
    k[2 * i] = _mm_xor_si128(prefix_xor(k[2 * i - 2]), _mm_shuffle_epi32(keygen_assist<Rcon>(k[2 * i - 1]), 0xFF));
    if (2 * i + 1 < 15) {
        k[2 * i + 1] = _mm_xor_si128(prefix_xor(k[2 * i - 1]), _mm_shuffle_epi32(keygen_assist<0>(k[2 * i]), 0xAA));
    }
}

KORVIX_TARGET_AESNI void expand_key(std::span<const std::uint8_t, 32> key, GcmKeySchedule& ks) noexcept {
    __m128i k[15];
    k[0] = load16(key.data());
    k[1] = load16(key.data() + 16);
    expand_pair<0x01>(k, 1);
    expand_pair<0x02>(k, 2);
    expand_pair<0x04>(k, 3);
    expand_pair<0x08>(k, 4);
    expand_pair<0x10>(k, 5);
    expand_pair<0x20>(k, 6);
    expand_pair<0x40>(k, 7);
    for (std::size_t r = 0; r < 15; ++r) store16(ks.round_keys[r].data(), k[r]);
}

// Round key i of the FIPS 197 5.2 expansion (Nk = 4) from the one before it:
// word 0 takes SubWord(RotWord(word 3)) ^ Rcon, and each word the one before.
template <int Rcon>
KORVIX_TARGET_AESNI inline void expand_one(__m128i* k, std::size_t i) noexcept {
    k[i] = _mm_xor_si128(prefix_xor(k[i - 1]), _mm_shuffle_epi32(keygen_assist<Rcon>(k[i - 1]), 0xFF));
}

KORVIX_TARGET_AESNI void expand_key128(std::span<const std::uint8_t, 16> key, GcmKeySchedule& ks) noexcept {
    __m128i k[11];
    k[0] = load16(key.data());
    expand_one<0x01>(k, 1);
    expand_one<0x02>(k, 2);
    expand_one<0x04>(k, 3);
    expand_one<0x08>(k, 4);
    expand_one<0x10>(k, 5);
    expand_one<0x20>(k, 6);
    expand_one<0x40>(k, 7);
    expand_one<0x80>(k, 8);
    expand_one<0x1B>(k, 9);
    expand_one<0x36>(k, 10);
    for (std::size_t r = 0; r < 11; ++r) store16(ks.round_keys[r].data(), k[r]);
}

// ks.h_powers[16 - k] = H^k * x^-1 for k = 1..16.
KORVIX_TARGET_AESNI void set_hash_key(GcmKeySchedule& ks, __m128i h_block) noexcept {
    const __m128i h_value = bswap128(h_block);
    const auto hx = gcm_times_x_inverse(static_cast<std::uint64_t>(_mm_cvtsi128_si64(h_value)),
                                        static_cast<std::uint64_t>(_mm_extract_epi64(h_value, 1)));
    const __m128i h = _mm_set_epi64x(static_cast<long long>(hx[1]), static_cast<long long>(hx[0]));
    __m128i power = h;
    for (std::size_t k = 1; k <= kGcmMaxPowers; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ks.h_powers[kGcmMaxPowers - k].data()), power);
        Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        mul_add(w, power, h);
        power = reduce(w);  // H^k x^-1 * H x^-1 * x = H^(k+1) x^-1
    }
}

}  // namespace

KORVIX_TARGET_AESNI void aesni_setup(std::span<const std::uint8_t, 32> key, GcmKeySchedule& ks) noexcept {
    expand_key(key, ks);
    set_hash_key(ks, encrypt_block(load_round_keys<14>(ks), _mm_setzero_si128()));
}

KORVIX_TARGET_AESNI void aesni_setup128(std::span<const std::uint8_t, 16> key, GcmKeySchedule& ks) noexcept {
    expand_key128(key, ks);
    set_hash_key(ks, encrypt_block(load_round_keys<10>(ks), _mm_setzero_si128()));
}

const GcmOps kGcmAesNi = {GcmBackend::AesNi,
                          {aesni_setup, aesni_seal<14>, aesni_open<14>, nullptr, nullptr},
                          {aesni_setup128, aesni_seal<10>, aesni_open<10>, nullptr, nullptr}};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
