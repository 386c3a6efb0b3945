// ChaCha20 on 256-bit registers (AVX2): eight blocks per pass in the column
// layout, then two blocks per pass in the row layout for the tail. Compiled
// for its target with function attributes; only called when
// chacha_backend_available(ChachaBackend::Avx2).
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "base/secure.hpp"

#define KORVIX_CHACHA_TARGET KORVIX_TARGET_AVX2

namespace korvix::aead::detail {

namespace {

#include "aead/chacha20_avx2.inc"

constexpr std::size_t kRowBytes = 2 * 64;

// Eight blocks from s[12] on: 512 bytes of in XORed into out.
KORVIX_CHACHA_TARGET void wide_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out) noexcept {
    V init[16], x[16];
    wide_init(s, init);
    chacha_columns(x, init);
    wide_xor(x, in, out);
}

// Row r of the matrix in both 128-bit halves.
KORVIX_CHACHA_TARGET inline V row(const ChachaState& s, unsigned r) noexcept {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4 * r)));
}

// Two blocks from s[12] on, in the row layout: n <= 128 bytes of in XORed
// into out through a local buffer.
KORVIX_CHACHA_TARGET void row_pass(const ChachaState& s, const std::uint8_t* in, std::uint8_t* out,
                                   std::size_t n) noexcept {
    V a = row(s, 0), b = row(s, 1), c = row(s, 2), d = add(row(s, 3), _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0));
    chacha_rows(a, b, c, d);
    std::uint8_t buf[kRowBytes];
    std::memcpy(buf, in, n);
    store32(buf, xor_(_mm256_permute2x128_si256(a, b, 0x20), load32(buf)));
    store32(buf + 32, xor_(_mm256_permute2x128_si256(c, d, 0x20), load32(buf + 32)));
    store32(buf + 64, xor_(_mm256_permute2x128_si256(a, b, 0x31), load32(buf + 64)));
    store32(buf + 96, xor_(_mm256_permute2x128_si256(c, d, 0x31), load32(buf + 96)));
    std::memcpy(out, buf, n);
    secure_wipe(buf, sizeof buf);
}

}  // namespace

KORVIX_CHACHA_TARGET void chacha20_xor_avx2(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in,
                                            MutBytes out) noexcept {
    ChachaState s = chacha_state(key, counter, nonce);
    std::size_t off = 0;
    for (; in.size() - off >= kWideBytes; off += kWideBytes, s[12] += 8)
        wide_pass(s, in.data() + off, out.data() + off);
    for (; off < in.size(); off += kRowBytes, s[12] += 2) {
        const std::size_t n = in.size() - off < kRowBytes ? in.size() - off : kRowBytes;
        row_pass(s, in.data() + off, out.data() + off, n);
    }
    secure_wipe(s.data(), sizeof s);
}

const ChachaOps kChachaAvx2 = {ChachaBackend::Avx2, chacha20_xor_avx2, poly1305_blocks_avx2, nullptr, nullptr};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
