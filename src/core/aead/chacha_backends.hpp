// The narrow interface every ChaCha20 backend offers, and the pieces the
// backends and the AEAD share. Internal to aead/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "aead/chacha20poly1305.hpp"
#include "base/dispatch.hpp"
#include "base/endian.hpp"

namespace korvix::aead::detail {

using Nonce = std::span<const std::uint8_t, 12>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;
using ChachaKey = std::array<std::uint32_t, 8>;
// The 4x4 matrix of RFC 8439 2.3: constants, key, block counter, nonce.
using ChachaState = std::array<std::uint32_t, 16>;

// The constants of RFC 8439 2.3: "expand 32-byte k" read as four
// little-endian words.
constexpr std::uint32_t sigma_word(unsigned i) noexcept {
    constexpr char kText[] = "expand 32-byte k";
    std::uint32_t w = 0;
    for (unsigned j = 0; j < 4; ++j) w |= std::uint32_t{static_cast<unsigned char>(kText[4 * i + j])} << (8 * j);
    return w;
}
static_assert(sigma_word(0) == 0x61707865 && sigma_word(3) == 0x6b206574);

inline ChachaState chacha_state(const ChachaKey& key, std::uint32_t counter, Nonce nonce) noexcept {
    ChachaState s;
    for (unsigned i = 0; i < 4; ++i) s[i] = sigma_word(i);
    for (unsigned i = 0; i < 8; ++i) s[4 + i] = key[i];
    s[12] = counter;
    for (unsigned i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce.data() + 4 * i);
    return s;
}

// RFC 8439 2.3: one 64-byte keystream block of `s` (portable).
void chacha20_block(const ChachaState& s, std::uint8_t out[64]) noexcept;

// The portable XOR of whatever is left after a vector backend's wide passes:
// in.size() bytes from block `counter` on.
void chacha20_xor_portable(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in, MutBytes out) noexcept;

class Poly1305;

// A vector path for long runs of whole blocks: absorbs a multiple of its
// width and leaves the rest to Poly1305::scalar_blocks.
using PolyBlocksFn = void (*)(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept;

// The body of an AEAD seal or open in one pass over the data (RFC 8439 2.8):
// XORs the keystream from block 1 on into out while `mac` absorbs the
// ciphertext (out when sealing, in when opening), zero-padded to 16 bytes.
// out.size() == in.size() <= ChaCha20Poly1305::kMaxPlaintext, identical or
// disjoint.
using OnePassFn = void (*)(const ChachaKey& key, Nonce nonce, Bytes in, MutBytes out, Poly1305& mac) noexcept;

// One backend: XORs the keystream from block `counter` on (wrapping modulo
// 2^32) into out; out.size() == in.size(), identical or disjoint. Poly1305
// blocks go to `poly_blocks` when it is set. With `seal_pass` and `open_pass`
// the AEAD runs them; without, it alternates xor_stream and Poly1305.
struct ChachaOps {
    ChachaBackend backend;
    void (*xor_stream)(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in, MutBytes out) noexcept;
    PolyBlocksFn poly_blocks;
    OnePassFn seal_pass;
    OnePassFn open_pass;
};

extern const ChachaOps kChachaPortable;
#if defined(__x86_64__)
extern const ChachaOps kChachaAvx2;
extern const ChachaOps kChachaAvx512;
extern const ChachaOps kChachaAvx512Ifma;
extern const ChachaOps kChachaAvx2OnePass;
// The AVX2 keystream on its own (kChachaAvx2's xor_stream).
void chacha20_xor_avx2(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in, MutBytes out) noexcept;
void poly1305_blocks_avx2(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept;
void poly1305_blocks_avx512(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept;
void poly1305_blocks_ifma(Poly1305& mac, const std::uint8_t* p, std::size_t n) noexcept;
#endif

#if defined(__aarch64__)
extern const ChachaOps kChachaNeon;
#endif

// The ChaCha20 backend choice (base/dispatch.hpp); a key takes the table in
// use when it is set up.
extern Dispatch<ChachaOps, ChachaBackend> chacha_dispatch;

// Radix 2^26: five limbs of a value below 2^131 (the top limb may exceed 2^26).
using Limbs26 = std::array<std::uint32_t, 5>;

// RFC 8439 2.5, on 64-bit limbs with 128-bit products: the accumulator h and
// the clamped r, kept as h0 + h1 2^64 + h2 2^128 and r0 + r1 2^64. Because
// clamping clears the low two bits of r1, r1 2^128 = (r1 / 4) 2^130, which is
// 5 r1 / 4 = s1 modulo p = 2^130 - 5. Between blocks h < 2^131 (h2 <= 7).
// Visible here for a one-pass AEAD, which runs its own copy of the state.
struct Poly1305Limbs {
    std::uint64_t r0, r1, s1;
    std::uint64_t h0 = 0, h1 = 0, h2 = 0;

    // h = (h + m + hibit 2^128) r, partly reduced.
    void block(std::uint64_t m0, std::uint64_t m1, std::uint64_t hibit) noexcept;
};

class Poly1305 {
public:
    // `wide`: the backend's vector path, or null.
    explicit Poly1305(std::span<const std::uint8_t, 32> key, PolyBlocksFn wide = nullptr) noexcept;
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // Whole 16-byte blocks, each with the 2^128 bit added.
    void blocks(const std::uint8_t* p, std::size_t n) noexcept {
        if (wide_ != nullptr && n >= kWideMin) {
            wide_(*this, p, n);
        } else {
            scalar_blocks(p, n);
        }
    }
    void scalar_blocks(const std::uint8_t* p, std::size_t n) noexcept;
    // RFC 8439 2.8: the data, then zeros up to a multiple of 16 bytes.
    void padded(Bytes data) noexcept;
    // RFC 8439 2.5: the message (a final partial block ends with a 1 byte).
    void message(Bytes data) noexcept;
    // The tag (h mod p) + s mod 2^128.
    void finish(std::span<std::uint8_t, 16> tag) noexcept;

    // For the vector paths: h in radix 2^26 (limb 4 below 2^27) and back from
    // per-limb sums below 2^40, and r^1 .. r^16 in radix 2^26 (limbs 0..3
    // below 2^26, limb 4 at most a little above), of which r^1 .. r^count
    // (count <= kPowers) are ready on return: computed on first need.
    static constexpr unsigned kPowers = 16;
    Limbs26 h26() const noexcept;
    void set_h26(const std::array<std::uint64_t, 5>& sums) noexcept;
    const std::array<Limbs26, kPowers>& r_powers(unsigned count) noexcept;
    // The same for radix 2^44 (three limbs, the top one of 42 bits and a
    // little more): h as is, h set from limbs carried below 2^44, 2^44 and
    // 2^42 (plus a small excess), r^1 .. r^16 computed on first use.
    std::array<std::uint64_t, 3> h44() const noexcept;
    void set_h44(const std::array<std::uint64_t, 3>& limbs) noexcept;
    const std::array<std::array<std::uint64_t, 3>, kPowers>& r_powers44() noexcept;

    // Runs shorter than this stay scalar (the vector setup would not pay).
    static constexpr std::size_t kWideMin = 32;

    // The 64-bit-limb state itself, for a one-pass AEAD.
    Poly1305Limbs& limbs() noexcept { return l_; }

private:
    void absorb(Bytes data, bool message) noexcept;

    Poly1305Limbs l_;
    std::uint64_t pad0_, pad1_;
    PolyBlocksFn wide_;
    unsigned powers_count_ = 0;
    bool powers44_ready_ = false;
    std::array<Limbs26, kPowers> powers_{};
    std::array<std::array<std::uint64_t, 3>, kPowers> powers44_{};
};

}  // namespace korvix::aead::detail
