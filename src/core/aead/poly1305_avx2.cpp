// Poly1305 four blocks at a time on 256-bit registers (AVX2), for runs of
// at least Poly1305::kWideMin blocks. Compiled for its target with function
// attributes; only reached through the AVX2 and AVX-512 ChaCha20 backends.
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define KORVIX_POLY_TARGET KORVIX_TARGET_AVX2

namespace korvix::aead::detail {

namespace {

#include "aead/poly1305_avx2.inc"

}  // namespace

void poly1305_blocks_avx2(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept {
    poly_simd::poly_blocks_wide(mac, p, n);
}

}  // namespace korvix::aead::detail

#endif  // __x86_64__
