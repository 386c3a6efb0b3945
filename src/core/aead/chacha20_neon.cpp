// ChaCha20 on 128-bit Advanced SIMD registers (64-bit Arm): four blocks per
// pass in the column layout, then one block per pass in the row layout for
// the tail. Advanced SIMD is part of every AArch64 CPU, so this needs no
// target attribute and no CPU check.
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <bit>
#include <cstring>

#include "base/secure.hpp"

static_assert(std::endian::native == std::endian::little, "lane layout assumes little-endian AArch64");

#define KORVIX_CHACHA_TARGET

namespace korvix::aead::detail {

namespace {

using V = uint32x4_t;

inline V add(V a, V b) noexcept { return vaddq_u32(a, b); }
inline V xor_(V a, V b) noexcept { return veorq_u32(a, b); }

// By 16: swap the halves of each word; otherwise shift left, then insert the
// bits shifted out from the right.
template <int N>
inline V rotl(V x) noexcept {
    if constexpr (N == 16) {
        return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x)));
    } else {
        return vsriq_n_u32(vshlq_n_u32(x, N), x, 32 - N);
    }
}

// The PSHUFD patterns the row layout uses are rotations of the four words.
template <int Imm>
inline V shuffle_words(V x) noexcept {
    static_assert(Imm == 0x39 || Imm == 0x4E || Imm == 0x93);
    return vextq_u32(x, x, Imm == 0x39 ? 1 : Imm == 0x4E ? 2 : 3);
}

#include "aead/chacha20_simd.inc"

constexpr std::size_t kWideBytes = 4 * 64;

inline void xor_store(std::uint8_t* out, const std::uint8_t* in, V v) noexcept {
    vst1q_u8(out, veorq_u8(vld1q_u8(in), vreinterpretq_u8_u32(v)));
}

// Four blocks from s[12] on: 256 bytes of in XORed into out.
void wide_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out) noexcept {
    V init[16], x[16];
    for (unsigned i = 0; i < 16; ++i) init[i] = vdupq_n_u32(s[i]);
    static constexpr std::uint32_t kLanes[4] = {0, 1, 2, 3};
    init[12] = add(init[12], vld1q_u32(kLanes));
    chacha_columns(x, init);
    // A 4x4 transpose per group of four words: block j's words 4g .. 4g + 3.
    for (unsigned g = 0; g < 4; ++g) {
        const V* w = x + 4 * g;
        const uint64x2_t t0 = vreinterpretq_u64_u32(vtrn1q_u32(w[0], w[1]));
        const uint64x2_t t1 = vreinterpretq_u64_u32(vtrn2q_u32(w[0], w[1]));
        const uint64x2_t t2 = vreinterpretq_u64_u32(vtrn1q_u32(w[2], w[3]));
        const uint64x2_t t3 = vreinterpretq_u64_u32(vtrn2q_u32(w[2], w[3]));
        const V blocks[4] = {vreinterpretq_u32_u64(vtrn1q_u64(t0, t2)), vreinterpretq_u32_u64(vtrn1q_u64(t1, t3)),
                             vreinterpretq_u32_u64(vtrn2q_u64(t0, t2)), vreinterpretq_u32_u64(vtrn2q_u64(t1, t3))};
        for (unsigned j = 0; j < 4; ++j) xor_store(out + 64 * j + 16 * g, in + 64 * j + 16 * g, blocks[j]);
    }
}

// One block from s[12] on, in the row layout: n <= 64 bytes through a local buffer.
void row_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
    V a = vld1q_u32(s.data()), b = vld1q_u32(s.data() + 4), c = vld1q_u32(s.data() + 8), d = vld1q_u32(s.data() + 12);
    chacha_rows(a, b, c, d);
    std::uint8_t buf[64];
    std::memcpy(buf, in, n);
    xor_store(buf, buf, a);
    xor_store(buf + 16, buf + 16, b);
    xor_store(buf + 32, buf + 32, c);
    xor_store(buf + 48, buf + 48, d);
    std::memcpy(out, buf, n);
    secure_wipe(buf, sizeof buf);
}

void neon_xor_stream(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in, MutBytes out) noexcept {
    ChachaState s = chacha_state(key, counter, nonce);
    std::size_t off = 0;
    for (; in.size() - off >= kWideBytes; off += kWideBytes, s[12] += 4)
        wide_pass(s, in.data() + off, out.data() + off);
    for (; off < in.size(); off += 64, ++s[12]) {
        row_pass(s, in.data() + off, out.data() + off, in.size() - off < 64 ? in.size() - off : 64);
    }
    secure_wipe(s.data(), sizeof s);
}

}  // namespace

const ChachaOps kChachaNeon = {ChachaBackend::Neon, neon_xor_stream, nullptr, nullptr, nullptr};

}  // namespace korvix::aead::detail

#endif  // __aarch64__
