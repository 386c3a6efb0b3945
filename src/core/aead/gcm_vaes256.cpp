// AES-GCM (AES-256 and AES-128) with VAES and VPCLMULQDQ on 256-bit registers (AVX2
// encoding, for CPUs that have these but not AVX-512, such as AMD Zen 3): two
// blocks per register, eight registers (sixteen blocks) per step of the main
// loops, GHASH over those sixteen blocks with one reduction. Each step's
// GHASH and the next step's AES rounds are independent, so they overlap in
// the core. AVX2 has no byte-masked loads and stores: partial steps go
// through a zero-padded buffer on the stack (wiped by the caller, aes_gcm.cpp).
// Compiled for its target with function attributes; only called when
// backend_available(GcmBackend::Vaes256).
#include "aead/gcm_backends.hpp"
#include "base/bytes.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace korvix::aead::detail {

namespace {

constexpr std::size_t kLanes = 2;  // blocks per register
constexpr std::size_t kRegs = 8;  // registers per step
constexpr std::size_t kStep = 16 * kLanes * kRegs;  // bytes per step (16 blocks)
static_assert(kLanes * kRegs == kGcmMaxPowers);

// Byte order reversal per block: a block <-> its big-endian 128-bit integer.
KORVIX_TARGET_VAES256 inline __m128i bswap128(__m128i x) noexcept {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
KORVIX_TARGET_VAES256 inline __m256i bswap256(__m256i x) noexcept {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4,
                                                  5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

KORVIX_TARGET_VAES256 inline __m128i load16(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KORVIX_TARGET_VAES256 inline __m256i load32(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KORVIX_TARGET_VAES256 inline void store32(std::uint8_t* p, __m256i v) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The Nr + 1 round keys of AES with Nr rounds (14: AES-256, 10: AES-128),
// each in both lanes; the functions taking them are instantiated once per
// key size.
template <unsigned Nr>
struct RoundKeys {
    __m256i k[Nr + 1];
};

template <unsigned Nr>
KORVIX_TARGET_VAES256 RoundKeys<Nr> load_round_keys(const GcmKeySchedule& ks) noexcept {
    RoundKeys<Nr> rk;
    for (unsigned r = 0; r <= Nr; ++r) rk.k[r] = _mm256_broadcastsi128_si256(load16(ks.round_keys[r].data()));
    return rk;
}

// The AES rounds on `count` registers (16 blocks at most) in step.
template <unsigned Nr>
KORVIX_TARGET_VAES256 inline void encrypt_regs(const RoundKeys<Nr>& rk, __m256i* x, std::size_t count) noexcept {
    for (std::size_t j = 0; j < count; ++j) x[j] = _mm256_xor_si256(x[j], rk.k[0]);
    for (unsigned r = 1; r < Nr; ++r) {
        for (std::size_t j = 0; j < count; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk.k[r]);
    }
    for (std::size_t j = 0; j < count; ++j) x[j] = _mm256_aesenclast_epi128(x[j], rk.k[Nr]);
}

template <unsigned Nr>
KORVIX_TARGET_VAES256 inline __m128i encrypt_block(const RoundKeys<Nr>& rk, __m128i x) noexcept {
    x = _mm_xor_si128(x, _mm256_castsi256_si128(rk.k[0]));
    for (unsigned r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, _mm256_castsi256_si128(rk.k[r]));
    return _mm_aesenclast_si128(x, _mm256_castsi256_si128(rk.k[Nr]));
}

// Counter blocks, kept byte-reversed so each lane's 32-bit counter is its low
// dword; vpaddd is then inc32 (modulo 2^32, as SP 800-38D defines it).
class Counter {
public:
    KORVIX_TARGET_VAES256 explicit Counter(Nonce nonce) noexcept {
        const std::array<std::uint8_t, 16> first = gcm_counter_block(nonce, 2);  // the first one for data
        next_ = _mm256_add_epi32(_mm256_broadcastsi128_si256(bswap128(load16(first.data()))),
                                 _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
    }
    // The next `count` registers of counter blocks, in block byte order.
    KORVIX_TARGET_VAES256 void take(__m256i* x, std::size_t count) noexcept {
        const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
        for (std::size_t j = 0; j < count; ++j) {
            x[j] = bswap256(next_);
            next_ = _mm256_add_epi32(next_, two);
        }
    }

private:
    __m256i next_;
};

// Unreduced 256-bit sums of carry-less products, lane by lane.
struct Wide {
    __m256i lo, mid, hi;
};

KORVIX_TARGET_VAES256 inline void mul_add(Wide& w, __m256i x, __m256i h) noexcept {
    w.lo = _mm256_xor_si256(w.lo, _mm256_clmulepi64_epi128(x, h, 0x00));
    w.hi = _mm256_xor_si256(w.hi, _mm256_clmulepi64_epi128(x, h, 0x11));
    w.mid = _mm256_xor_si256(
        w.mid, _mm256_xor_si256(_mm256_clmulepi64_epi128(x, h, 0x01), _mm256_clmulepi64_epi128(x, h, 0x10)));
}

KORVIX_TARGET_VAES256 inline __m128i xor_lanes(__m256i v) noexcept {
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Sum of the two lanes, then Montgomery reduction by z^128 of the reflected
// product (see gf128_mul_x in gcm_portable.cpp): two 64-bit folds by
// c = 0xC2 << 56.
KORVIX_TARGET_VAES256 inline __m128i reduce(const Wide& w) noexcept {
    __m128i lo = xor_lanes(_mm256_xor_si256(w.lo, _mm256_bslli_epi128(w.mid, 8)));
    const __m128i hi = xor_lanes(_mm256_xor_si256(w.hi, _mm256_bsrli_epi128(w.mid, 8)));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ull));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    return _mm_xor_si128(hi, lo);
}

// acc' = (acc ^ X_0) H^n ^ X_1 H^(n-1) ^ ... ^ X_(n-1) H, for 1 <= n <= 16
// blocks given as big-endian integers, two per register. For odd n the
// upper lane of the last register meets a zero power, so its contents do
// not matter.
KORVIX_TARGET_VAES256 inline __m128i ghash_regs(const GcmKeySchedule& ks, __m128i acc, const __m256i* x,
                                                std::size_t n) noexcept {
    const std::size_t first = kGcmMaxPowers - n;
    Wide w{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (std::size_t j = 0; 2 * j < n; ++j) {
        const auto* h = reinterpret_cast<const std::uint8_t*>(ks.h_powers[first + 2 * j].data());
        const __m256i xj = j == 0 ? _mm256_xor_si256(x[0], _mm256_zextsi128_si256(acc)) : x[j];
        mul_add(w, xj, n - 2 * j >= 2 ? load32(h) : _mm256_zextsi128_si256(load16(h)));
    }
    return reduce(w);
}

// A whole step of GHASH: sixteen blocks against H^16..H^1, no lengths to check.
KORVIX_TARGET_VAES256 inline __m128i ghash_step(const GcmKeySchedule& ks, __m128i acc, const __m256i* x) noexcept {
    Wide w{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    const auto* h = reinterpret_cast<const std::uint8_t*>(ks.h_powers.data());
    mul_add(w, _mm256_xor_si256(x[0], _mm256_zextsi128_si256(acc)), load32(h));
    for (std::size_t j = 1; j < kRegs; ++j) mul_add(w, x[j], load32(h + 32 * j));
    return reduce(w);
}

// One step of the main loops: the AES rounds on the eight counter registers
// x, and between them GHASH of sixteen blocks c (as big-endian integers)
// into acc, one register of c after each of the first eight rounds. The two
// are independent; given in this order the core runs them side by side
// (seal and open 12-15% faster on Zen 3 than with the whole GHASH after the
// rounds).
template <unsigned Nr>
KORVIX_TARGET_VAES256 inline __m128i encrypt_and_hash(const RoundKeys<Nr>& rk, __m256i* x, const GcmKeySchedule& ks,
                                                      __m128i acc, const __m256i* c) noexcept {
    static_assert(Nr > kRegs);
    const auto* h = reinterpret_cast<const std::uint8_t*>(ks.h_powers.data());
    Wide w{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (std::size_t j = 0; j < kRegs; ++j) x[j] = _mm256_xor_si256(x[j], rk.k[0]);
    for (unsigned r = 1; r < Nr; ++r) {
        for (std::size_t j = 0; j < kRegs; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk.k[r]);
        if (r <= kRegs) {
            const __m256i cj = r == 1 ? _mm256_xor_si256(c[0], _mm256_zextsi128_si256(acc)) : c[r - 1];
            mul_add(w, cj, load32(h + 32 * (r - 1)));
        }
    }
    for (std::size_t j = 0; j < kRegs; ++j) x[j] = _mm256_aesenclast_epi128(x[j], rk.k[Nr]);
    return reduce(w);
}

// The registers of one step from kStep bytes at p, as big-endian blocks.
KORVIX_TARGET_VAES256 inline void load_step(const std::uint8_t* p, __m256i* x) noexcept {
    for (std::size_t j = 0; j < kRegs; ++j) x[j] = bswap256(load32(p + 32 * j));
}

// GHASH over bytes (zero-padding the last partial block).
KORVIX_TARGET_VAES256 __m128i ghash_bytes(const GcmKeySchedule& ks, __m128i acc, Bytes data) noexcept {
    __m256i x[kRegs];
    std::size_t off = 0;
    for (; off + kStep <= data.size(); off += kStep) {
        load_step(data.data() + off, x);
        acc = ghash_step(ks, acc, x);
    }
    std::uint8_t buf[kStep];
    const std::size_t n = gcm_padded_rest<kGcmMaxPowers>(data, buf);
    if (n == 0) return acc;
    load_step(buf, x);
    return ghash_regs(ks, acc, x, n);
}

// The last GHASH block len(A) || len(C) in bits, then the tag E(J0) ^ S.
template <unsigned Nr>
KORVIX_TARGET_VAES256 void finish_tag(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, __m128i acc, Nonce nonce,
                                      std::size_t aad_len, std::size_t text_len, std::uint8_t* tag) noexcept {
    const __m256i lengths = _mm256_zextsi128_si256(_mm_set_epi64x(static_cast<long long>(std::uint64_t{aad_len} * 8),
                                                                  static_cast<long long>(std::uint64_t{text_len} * 8)));
    acc = ghash_regs(ks, acc, &lengths, 1);
    const __m128i e = encrypt_block(rk, load16(gcm_counter_block(nonce, 1).data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), _mm_xor_si128(e, bswap128(acc)));
}

// The last 0 < len < kStep bytes of either direction, through a zero-padded
// buffer. `acc` hashes the ciphertext: the input when opening, the output
// when sealing.
template <unsigned Nr>
KORVIX_TARGET_VAES256 __m128i tail(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, Counter& ctr, __m128i acc,
                                   Bytes in, MutBytes out, bool sealing) noexcept {
    const std::size_t len = in.size();
    const std::size_t regs = (len + 31) / 32;
    std::uint8_t buf[kStep] = {};
    copy_bytes(buf, in);
    __m256i x[kRegs], c[kRegs];
    if (!sealing) load_step(buf, c);  // before an in-place decryption overwrites it
    ctr.take(x, regs);
    encrypt_regs(rk, x, regs);
    for (std::size_t j = 0; j < regs; ++j) store32(buf + 32 * j, _mm256_xor_si256(x[j], load32(buf + 32 * j)));
    copy_bytes(out, std::span<const std::uint8_t>(buf, len));
    if (sealing) {
        std::memset(buf + len, 0, kStep - len);  // the ciphertext, zero past the end
        load_step(buf, c);
    }
    return ghash_regs(ks, acc, c, (len + 15) / 16);
}

// One step of sealing after its AES rounds: keystream x ^ plaintext is
// stored as ciphertext, and x is left holding that ciphertext in big-endian
// block form, ready for GHASH.
KORVIX_TARGET_VAES256 inline void seal_step_output(__m256i* x, const std::uint8_t* in, std::uint8_t* out) noexcept {
    for (std::size_t j = 0; j < kRegs; ++j) {
        x[j] = _mm256_xor_si256(x[j], load32(in + 32 * j));
        store32(out + 32 * j, x[j]);
        x[j] = bswap256(x[j]);
    }
}

// The whole steps of sealing: `bulk` bytes, a multiple of kStep. Software
// pipeline: each step hashes the previous step's ciphertext (held in `prev`)
// while its own AES rounds run. The first step is peeled off so that no flag
// decides whether `prev` holds anything.
template <unsigned Nr>
KORVIX_TARGET_VAES256 __m128i seal_steps(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, Counter& ctr, __m128i acc,
                                         const std::uint8_t* in, std::uint8_t* out, std::size_t bulk) noexcept {
    __m256i x[kRegs], prev[kRegs];
    ctr.take(prev, kRegs);
    encrypt_regs(rk, prev, kRegs);
    seal_step_output(prev, in, out);
    for (std::size_t off = kStep; off < bulk; off += kStep) {
        ctr.take(x, kRegs);
        acc = encrypt_and_hash(rk, x, ks, acc, prev);
        seal_step_output(x, in + off, out + off);
        for (std::size_t j = 0; j < kRegs; ++j) prev[j] = x[j];
    }
    return ghash_step(ks, acc, prev);
}

template <unsigned Nr>
KORVIX_TARGET_VAES256 void vaes_seal(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                                     std::span<std::uint8_t, 16> tag) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    Counter ctr(nonce);
    const std::size_t n = in.size();
    const std::size_t bulk = n - n % kStep;
    if (bulk != 0) acc = seal_steps(ks, rk, ctr, acc, in.data(), out.data(), bulk);
    if (bulk < n) acc = tail(ks, rk, ctr, acc, in.subspan(bulk), out.subspan(bulk), true);
    finish_tag(ks, rk, acc, nonce, aad.size(), n, tag.data());
}

// Decrypts while hashing the ciphertext (one pass); on a tag mismatch the
// output is overwritten with zeros before returning.
template <unsigned Nr>
KORVIX_TARGET_VAES256 bool vaes_open(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                                     std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    Counter ctr(nonce);
    const std::size_t n = in.size();
    const std::size_t bulk = n - n % kStep;
    __m256i x[kRegs], c[kRegs], b[kRegs];
    for (std::size_t off = 0; off < bulk; off += kStep) {
        for (std::size_t j = 0; j < kRegs; ++j) c[j] = load32(in.data() + off + 32 * j);
        for (std::size_t j = 0; j < kRegs; ++j) b[j] = bswap256(c[j]);
        ctr.take(x, kRegs);
        acc = encrypt_and_hash(rk, x, ks, acc, b);
        for (std::size_t j = 0; j < kRegs; ++j) store32(out.data() + off + 32 * j, _mm256_xor_si256(x[j], c[j]));
    }
    if (bulk < n) acc = tail(ks, rk, ctr, acc, in.subspan(bulk), out.subspan(bulk), false);
    std::uint8_t computed[16];
    finish_tag(ks, rk, acc, nonce, aad.size(), n, computed);
    return gcm_finish_open(computed, tag, out);
}

}  // namespace

// Key setup is the AES-NI backend's: this backend requires AES-NI and
// PCLMULQDQ too, and the schedule layout is shared.
const GcmOps kGcmVaes256 = {GcmBackend::Vaes256,
                            {aesni_setup, vaes_seal<14>, vaes_open<14>, nullptr, nullptr},
                            {aesni_setup128, vaes_seal<10>, vaes_open<10>, nullptr, nullptr}};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
