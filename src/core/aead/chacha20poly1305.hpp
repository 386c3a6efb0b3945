// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, any associated
// data, 16-byte tag. The backends share one key object:
//   Portable  32-bit integer arithmetic, one block at a time.
//   Avx2      eight blocks per pass on 256-bit registers.
//   Avx2OnePass  the same ChaCha20, with Poly1305 absorbing each 512 bytes of
//             ciphertext while the next 512 are encrypted (AVX2 and BMI2).
//   Avx512    sixteen blocks per pass on 512-bit registers (AVX-512 F/VL/BW).
//   Avx512Ifma  the same ChaCha20, Poly1305 in radix 2^44 with 52-bit
//             multiply-adds (AVX-512 IFMA).
//   Neon      64-bit Arm: four blocks per pass on Advanced SIMD registers.
// Poly1305 runs on 64-bit limbs with 128-bit products, and on runs of 32
// blocks or more four (AVX2) or eight (AVX-512) blocks at a time in radix
// 2^26, or sixteen in radix 2^44 (IFMA); the AEAD alternates it with the
// keystream 16 KiB at a time, or (Avx2OnePass) runs both in one loop. The backend is chosen when the key is set up:
// the one the ChaCha20 dispatch (base/dispatch.hpp, "chacha20") has in use,
// unless a test forced another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix::aead {

enum class ChachaBackend : std::uint8_t { Portable, Avx2, Avx512, Avx512Ifma, Neon, Avx2OnePass };

// Whether this CPU (and OS) can run the backend; Portable always can.
bool chacha_backend_available(ChachaBackend b) noexcept;
// The fastest available backend (what a key gets unless a test forced one).
ChachaBackend chacha_best_backend() noexcept;

// RFC 8439 2.4: XORs the keystream of (key, nonce) from block `counter` on
// into `out`. out.size() == in.size(); in and out identical or disjoint. The
// block counter wraps modulo 2^32 (the AEAD never lets it). For tests.
void chacha20_xor(std::span<const std::uint8_t, 32> key, std::uint32_t counter, std::span<const std::uint8_t, 12> nonce,
                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out, ChachaBackend b) noexcept;

// RFC 8439 2.5: the Poly1305 tag of `message` under a one-time 32-byte key,
// with the Poly1305 path of backend b. For tests.
void poly1305_mac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                  std::span<std::uint8_t, 16> tag, ChachaBackend b) noexcept;

namespace detail {
struct ChachaOps;
}

// One ChaCha20-Poly1305 key, used for any number of seal and open calls
// (which never change the object, so one key may serve several threads).
class ChaCha20Poly1305 {
public:
    // Uses the backend in use (chacha_best_backend() unless forced).
    explicit ChaCha20Poly1305(std::span<const std::uint8_t, 32> key) noexcept;
    // Precondition: chacha_backend_available(b).
    ChaCha20Poly1305(std::span<const std::uint8_t, 32> key, ChachaBackend b) noexcept;
    ~ChaCha20Poly1305();  // wipes the key

    ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
    ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

    ChachaBackend backend() const noexcept;

    // RFC 8439 2.8: block 0 keys Poly1305, blocks 1 .. 2^32 - 1 encrypt,
    // so at most (2^32 - 1) * 64 bytes of plaintext.
    static constexpr std::uint64_t kMaxPlaintext = ((1ull << 32) - 1) * 64;

    // AEAD_CHACHA20_POLY1305 encryption. out.size() == in.size(); in and out
    // identical or disjoint. Returns false (writing nothing) if the input is
    // too long or the sizes differ.
    [[nodiscard]] bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::span<std::uint8_t, 16> tag) const noexcept;

    // Decryption. Checks all 16 tag bytes in constant time. On a match
    // returns true with the plaintext in `out`; otherwise (or if the input is
    // too long, or the sizes differ) returns false and `out` holds only zeros.
    [[nodiscard]] bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                            std::span<std::uint8_t> out) const noexcept;

private:
    const detail::ChachaOps* ops_;
    std::array<std::uint32_t, 8> key_;  // the key as eight little-endian words
};

}  // namespace korvix::aead
