// AES-GCM (AES-256 and AES-128) with VAES and VPCLMULQDQ on 512-bit registers (AVX-512 F, VL,
// BW): four blocks per register, sixteen blocks per step of the main loops,
// GHASH over those sixteen blocks with one reduction. Each step's GHASH and
// the next step's AES rounds are independent, so they overlap in the core.
// Partial blocks use byte-masked loads and stores (no scalar tail code).
// Compiled for its target with function attributes; only called when
// backend_available(GcmBackend::Vaes512).
#include "aead/gcm_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

// GCC 12's AVX-512 headers build register casts and extracts from
// _mm*_undefined_*() values (`__m128i __Y = __Y;`) and then warn about them
// once inlined here: a false positive (GCC bug 105593), not a use of
// uninitialised data in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvix::aead::detail {

namespace {

constexpr std::size_t kLanes = 4;  // blocks per register
constexpr std::size_t kRegs = 4;  // registers per step
constexpr std::size_t kStep = 16 * kLanes * kRegs;  // bytes per step (16 blocks)
static_assert(kLanes * kRegs == kGcmMaxPowers);

KORVIX_TARGET_VAES512 inline __m128i reverse_mask128() noexcept {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
// Byte order reversal per block: a block <-> its big-endian 128-bit integer.
KORVIX_TARGET_VAES512 inline __m128i bswap128(__m128i x) noexcept { return _mm_shuffle_epi8(x, reverse_mask128()); }
KORVIX_TARGET_VAES512 inline __m512i bswap512(__m512i x) noexcept {
    return _mm512_shuffle_epi8(x, _mm512_broadcast_i32x4(reverse_mask128()));
}

// Mask of the first `count` bytes of a 64-byte register.
inline __mmask64 byte_mask(std::size_t count) noexcept {
    return count >= 64 ? ~__mmask64{0} : static_cast<__mmask64>((std::uint64_t{1} << count) - 1);
}

KORVIX_TARGET_VAES512 inline __m128i load16(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KORVIX_TARGET_VAES512 inline __m512i load64(const std::uint8_t* p) noexcept { return _mm512_loadu_si512(p); }
KORVIX_TARGET_VAES512 inline void store64(std::uint8_t* p, __m512i v) noexcept { _mm512_storeu_si512(p, v); }

// Where the main loops put their output, 64 bytes at a time and in order.
// DirectSink stores each piece where it goes.
struct DirectSink {
    std::uint8_t* p;
    KORVIX_TARGET_VAES512 void put(__m512i v) noexcept {
        store64(p, v);
        p += 64;
    }
    void finish() noexcept {}
};

// StreamSink writes a large output around the caches: every whole 64-byte
// line with a non-temporal store, so the line is not first read from memory
// only to be overwritten (a third of the memory traffic of a large seal or
// open). Such stores need lines aligned to 64 bytes; an output that starts
// `shift` dwords into a line gets each line put together from two pieces
// with one VPERMT2D, and the part lines at either end get masked ordinary
// stores, which touch no byte outside the output. The output must start on
// a 4-byte boundary. Alignment and length are public, so choosing this sink
// reveals nothing.
class StreamSink {
public:
    KORVIX_TARGET_VAES512 explicit StreamSink(std::uint8_t* p) noexcept
        : p_(p),
          line_(p - (reinterpret_cast<std::uintptr_t>(p) & 63)),
          shift_(static_cast<unsigned>((reinterpret_cast<std::uintptr_t>(p) & 63) / 4)),
          // Dword i of a line: dword 16 - shift + i of the previous piece
          // (indexes below 16) or dword i - shift of the new one (16 and up).
          index_(_mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                  _mm512_set1_epi32(static_cast<int>(16 - shift_)))),
          prev_(_mm512_setzero_si512()) {}

    KORVIX_TARGET_VAES512 void put(__m512i v) noexcept {
        if (p_ != nullptr) {  // the first piece: the end of the first line
            _mm512_mask_storeu_epi32(p_, static_cast<__mmask16>((1u << (16 - shift_)) - 1), v);
            p_ = nullptr;
        } else {
            line_ += 64;
            _mm512_stream_si512(reinterpret_cast<__m512i*>(line_), _mm512_permutex2var_epi32(prev_, index_, v));
        }
        prev_ = v;
    }

    // The start of the line after the last whole one, then a fence: the
    // non-temporal stores are ordered before anything that follows.
    KORVIX_TARGET_VAES512 void finish() noexcept {
        if (shift_ != 0) {
            _mm512_mask_storeu_epi32(line_ + 64, static_cast<__mmask16>((1u << shift_) - 1),
                                     _mm512_permutex2var_epi32(prev_, index_, _mm512_setzero_si512()));
        }
        _mm_sfence();
    }

private:
    std::uint8_t* p_;  // the output's start until the first piece is put
    std::uint8_t* line_;  // the last line written
    unsigned shift_;  // dwords from the start of a line to the output's start
    __m512i index_;
    __m512i prev_;
};

// Whether the streamed variants can stream an output at p: when it is dword
// aligned (a bytearray's or a malloc'd buffer's data is; an output that
// starts at an odd offset into one takes ordinary stores).
inline bool streamable(const std::uint8_t* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & 3) == 0; }

// The Nr + 1 round keys of AES with Nr rounds (14: AES-256, 10: AES-128),
// each in all four lanes; the functions taking them are instantiated once
// per key size.
template <unsigned Nr>
struct RoundKeys {
    __m512i k[Nr + 1];
};

template <unsigned Nr>
KORVIX_TARGET_VAES512 RoundKeys<Nr> load_round_keys(const GcmKeySchedule& ks) noexcept {
    RoundKeys<Nr> rk;
    for (unsigned r = 0; r <= Nr; ++r) {
        rk.k[r] = _mm512_broadcast_i32x4(load16(ks.round_keys[r].data()));
    }
    return rk;
}

// The AES rounds on `count` registers (16 blocks at most) in step.
template <unsigned Nr>
KORVIX_TARGET_VAES512 inline void encrypt_regs(const RoundKeys<Nr>& rk, __m512i* x, std::size_t count) noexcept {
    for (std::size_t j = 0; j < count; ++j) x[j] = _mm512_xor_si512(x[j], rk.k[0]);
    for (unsigned r = 1; r < Nr; ++r) {
        for (std::size_t j = 0; j < count; ++j) x[j] = _mm512_aesenc_epi128(x[j], rk.k[r]);
    }
    for (std::size_t j = 0; j < count; ++j) x[j] = _mm512_aesenclast_epi128(x[j], rk.k[Nr]);
}

// Counter blocks, kept byte-reversed so each lane's 32-bit counter is its low
// dword; vpaddd is then inc32 (modulo 2^32, as SP 800-38D defines it).
class Counter {
public:
    KORVIX_TARGET_VAES512 explicit Counter(Nonce nonce) noexcept {
        const std::array<std::uint8_t, 16> first = gcm_counter_block(nonce, 2);  // the first one for data
        next_ = _mm512_add_epi32(_mm512_broadcast_i32x4(bswap128(load16(first.data()))),
                                 _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
    }
    // The next `count` registers of counter blocks, in block byte order.
    KORVIX_TARGET_VAES512 void take(__m512i* x, std::size_t count) noexcept {
        const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
        for (std::size_t j = 0; j < count; ++j) {
            x[j] = bswap512(next_);
            next_ = _mm512_add_epi32(next_, four);
        }
    }

private:
    __m512i next_;
};

// Unreduced 256-bit sums of carry-less products, lane by lane.
struct Wide {
    __m512i lo, mid, hi;
};

KORVIX_TARGET_VAES512 inline void mul_add(Wide& w, __m512i x, __m512i h) noexcept {
    w.lo = _mm512_xor_si512(w.lo, _mm512_clmulepi64_epi128(x, h, 0x00));
    w.hi = _mm512_xor_si512(w.hi, _mm512_clmulepi64_epi128(x, h, 0x11));
#if defined(KORVIX_CT_MSAN)
    // The MemorySanitizer check build cannot follow secrets through VPTERNLOGQ.
    w.mid = w.mid ^ _mm512_clmulepi64_epi128(x, h, 0x01) ^ _mm512_clmulepi64_epi128(x, h, 0x10);
#else
    w.mid = _mm512_ternarylogic_epi64(w.mid, _mm512_clmulepi64_epi128(x, h, 0x01), _mm512_clmulepi64_epi128(x, h, 0x10),
                                      0x96);  // a ^ b ^ c
#endif
}

KORVIX_TARGET_VAES512 inline __m128i xor_lanes(__m512i v) noexcept {
    const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// Sum of the four lanes, then Montgomery reduction by z^128 of the reflected
// product (see gf128_mul_x in gcm_portable.cpp): two 64-bit folds by
// c = 0xC2 << 56.
KORVIX_TARGET_VAES512 inline __m128i reduce(const Wide& w) noexcept {
    __m128i lo = xor_lanes(_mm512_xor_si512(w.lo, _mm512_bslli_epi128(w.mid, 8)));
    const __m128i hi = xor_lanes(_mm512_xor_si512(w.hi, _mm512_bsrli_epi128(w.mid, 8)));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ull));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, poly, 0x00));
    return _mm_xor_si128(hi, lo);
}

// acc' = (acc ^ X_0) H^n ^ X_1 H^(n-1) ^ ... ^ X_(n-1) H, for 1 <= n <= 16
// blocks given as big-endian integers, four per register. Lanes past block n
// meet zero powers (masked loads), so their contents do not matter.
KORVIX_TARGET_VAES512 inline __m128i ghash_regs(const GcmKeySchedule& ks, __m128i acc, const __m512i* x,
                                                std::size_t n) noexcept {
    const std::size_t first = kGcmMaxPowers - n;
    Wide w{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t j = 0; 4 * j < n; ++j) {
        const std::size_t valid = n - 4 * j < 4 ? n - 4 * j : 4;
        const __mmask8 qwords = static_cast<__mmask8>((1u << (2 * valid)) - 1u);
        const __m512i h = _mm512_maskz_loadu_epi64(qwords, ks.h_powers[first + 4 * j].data());
        const __m512i xj = j == 0 ? _mm512_xor_si512(x[0], _mm512_zextsi128_si512(acc)) : x[j];
        mul_add(w, xj, h);
    }
    return reduce(w);
}

// Loads `len` <= kStep bytes as block registers in big-endian form, zero
// past the end; returns the number of blocks.
KORVIX_TARGET_VAES512 inline std::size_t load_blocks(const std::uint8_t* p, std::size_t len, __m512i* x) noexcept {
    for (std::size_t j = 0; j < kRegs; ++j) {
        const std::size_t at = 64 * j;
        x[j] = at < len ? bswap512(_mm512_maskz_loadu_epi8(byte_mask(len - at), p + at)) : _mm512_setzero_si512();
    }
    return (len + 15) / 16;
}

// GHASH over bytes (zero-padding the last partial block).
KORVIX_TARGET_VAES512 __m128i ghash_bytes(const GcmKeySchedule& ks, __m128i acc, Bytes data) noexcept {
    __m512i x[kRegs];
    for (std::size_t off = 0; off < data.size(); off += kStep) {
        const std::size_t len = data.size() - off < kStep ? data.size() - off : kStep;
        acc = ghash_regs(ks, acc, x, load_blocks(data.data() + off, len, x));
    }
    return acc;
}

template <unsigned Nr>
KORVIX_TARGET_VAES512 inline __m128i encrypt_block(const RoundKeys<Nr>& rk, __m128i x) noexcept {
    x = _mm_xor_si128(x, _mm512_castsi512_si128(rk.k[0]));
    for (unsigned r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, _mm512_castsi512_si128(rk.k[r]));
    return _mm_aesenclast_si128(x, _mm512_castsi512_si128(rk.k[Nr]));
}

// The last GHASH block len(A) || len(C) in bits, then the tag E(J0) ^ S.
template <unsigned Nr>
KORVIX_TARGET_VAES512 void finish_tag(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, __m128i acc, Nonce nonce,
                                      std::size_t aad_len, std::size_t text_len, std::uint8_t* tag) noexcept {
    const __m512i lengths = _mm512_zextsi128_si512(_mm_set_epi64x(static_cast<long long>(std::uint64_t{aad_len} * 8),
                                                                  static_cast<long long>(std::uint64_t{text_len} * 8)));
    acc = ghash_regs(ks, acc, &lengths, 1);
    const __m128i e = encrypt_block(rk, load16(gcm_counter_block(nonce, 1).data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), _mm_xor_si128(e, bswap128(acc)));
}

// The last 0 < len < kStep bytes of either direction. `acc` hashes the
// ciphertext: the input when opening, the output when sealing.
template <unsigned Nr>
KORVIX_TARGET_VAES512 __m128i tail(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, Counter& ctr, __m128i acc,
                                   const std::uint8_t* in, std::uint8_t* out, std::size_t len, bool sealing) noexcept {
    const std::size_t regs = (len + 63) / 64;
    __m512i x[kRegs], c[kRegs];
    ctr.take(x, regs);
    encrypt_regs(rk, x, regs);
    for (std::size_t j = 0; j < regs; ++j) {
        const __mmask64 m = byte_mask(len - 64 * j);
        const __m512i data = _mm512_maskz_loadu_epi8(m, in + 64 * j);
        const __m512i result = _mm512_xor_si512(x[j], data);
        _mm512_mask_storeu_epi8(out + 64 * j, m, result);
        // The ciphertext, zero past the end.
        c[j] = bswap512(sealing ? _mm512_maskz_mov_epi8(m, result) : data);
    }
    return ghash_regs(ks, acc, c, (len + 15) / 16);
}

// One step of sealing after its AES rounds: keystream x ^ plaintext is
// put out as ciphertext, and x is left holding that ciphertext in big-endian
// block form, ready for GHASH.
template <class Sink>
KORVIX_TARGET_VAES512 inline void seal_step_output(__m512i* x, const std::uint8_t* in, Sink& sink) noexcept {
    for (std::size_t j = 0; j < kRegs; ++j) {
        x[j] = _mm512_xor_si512(x[j], load64(in + 64 * j));
        sink.put(x[j]);
        x[j] = bswap512(x[j]);
    }
}

// The whole steps of sealing: `bulk` bytes, a multiple of kStep. Software
// pipeline: each step hashes the previous step's ciphertext (held in
// `prev`) while its own AES rounds run. The first step is peeled off so that
// no flag decides whether `prev` holds anything: with one, `prev` lived in
// memory and the loop ran ~15% slower than open's.
template <unsigned Nr, class Sink>
KORVIX_TARGET_VAES512 __m128i seal_steps(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, Counter& ctr, __m128i acc,
                                         const std::uint8_t* in, std::size_t bulk, Sink sink) noexcept {
    __m512i x[kRegs], prev[kRegs];
    ctr.take(prev, kRegs);
    encrypt_regs(rk, prev, kRegs);
    seal_step_output(prev, in, sink);
    for (std::size_t off = kStep; off < bulk; off += kStep) {
        ctr.take(x, kRegs);
        encrypt_regs(rk, x, kRegs);
        acc = ghash_regs(ks, acc, prev, kGcmMaxPowers);
        seal_step_output(x, in + off, sink);
        for (std::size_t j = 0; j < kRegs; ++j) prev[j] = x[j];
    }
    sink.finish();
    return ghash_regs(ks, acc, prev, kGcmMaxPowers);
}

template <unsigned Nr, bool Stream>
KORVIX_TARGET_VAES512 void vaes_seal(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                                     std::span<std::uint8_t, 16> tag) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    Counter ctr(nonce);
    const std::size_t n = in.size();
    const std::size_t bulk = n - n % kStep;
    if (bulk != 0) {
        acc = Stream && streamable(out.data()) ? seal_steps(ks, rk, ctr, acc, in.data(), bulk, StreamSink(out.data()))
                                               : seal_steps(ks, rk, ctr, acc, in.data(), bulk, DirectSink{out.data()});
    }
    if (bulk < n) acc = tail(ks, rk, ctr, acc, in.data() + bulk, out.data() + bulk, n - bulk, true);
    finish_tag(ks, rk, acc, nonce, aad.size(), n, tag.data());
}

// The whole steps of opening: decrypts while hashing the ciphertext.
template <unsigned Nr, class Sink>
KORVIX_TARGET_VAES512 __m128i open_steps(const GcmKeySchedule& ks, const RoundKeys<Nr>& rk, Counter& ctr, __m128i acc,
                                         const std::uint8_t* in, std::size_t bulk, Sink sink) noexcept {
    __m512i x[kRegs], c[kRegs];
    for (std::size_t off = 0; off < bulk; off += kStep) {
        for (std::size_t j = 0; j < kRegs; ++j) c[j] = load64(in + off + 64 * j);
        ctr.take(x, kRegs);
        encrypt_regs(rk, x, kRegs);
        for (std::size_t j = 0; j < kRegs; ++j) {
            sink.put(_mm512_xor_si512(x[j], c[j]));
            c[j] = bswap512(c[j]);
        }
        acc = ghash_regs(ks, acc, c, kGcmMaxPowers);
    }
    sink.finish();
    return acc;
}

// Decrypts while hashing the ciphertext (one pass); on a tag mismatch the
// output is overwritten with zeros before returning.
template <unsigned Nr, bool Stream>
KORVIX_TARGET_VAES512 bool vaes_open(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                                     std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept {
    const RoundKeys<Nr> rk = load_round_keys<Nr>(ks);
    __m128i acc = ghash_bytes(ks, _mm_setzero_si128(), aad);
    Counter ctr(nonce);
    const std::size_t n = in.size();
    const std::size_t bulk = n - n % kStep;
    if (bulk != 0) {
        acc = Stream && streamable(out.data()) ? open_steps(ks, rk, ctr, acc, in.data(), bulk, StreamSink(out.data()))
                                               : open_steps(ks, rk, ctr, acc, in.data(), bulk, DirectSink{out.data()});
    }
    if (bulk < n) acc = tail(ks, rk, ctr, acc, in.data() + bulk, out.data() + bulk, n - bulk, false);
    std::uint8_t computed[16];
    finish_tag(ks, rk, acc, nonce, aad.size(), n, computed);
    return gcm_finish_open(computed, tag, out);
}

}  // namespace

// Key setup is the AES-NI backend's: this backend requires AES-NI and
// PCLMULQDQ too, and the schedule layout is shared.
const GcmOps kGcmVaes512 = {
    GcmBackend::Vaes512,
    {aesni_setup, vaes_seal<14, false>, vaes_open<14, false>, vaes_seal<14, true>, vaes_open<14, true>},
    {aesni_setup128, vaes_seal<10, false>, vaes_open<10, false>, vaes_seal<10, true>, vaes_open<10, true>}};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
