// The narrow interface every AES-GCM backend offers, and the pieces the
// backends share. Internal to aead/.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "aead/aes_gcm.hpp"
#include "base/bytes.hpp"
#include "base/ct.hpp"
#include "base/dispatch.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

using Nonce = std::span<const std::uint8_t, 12>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

using SealFn = void (*)(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                        std::span<std::uint8_t, 16> tag) noexcept;
using OpenFn = bool (*)(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                        std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept;

// The functions of one key size: `setup` fills the whole schedule from the
// key; `seal` and `open` assume the size checks of AesGcm have passed
// (in.size() == out.size() <= kMaxPlaintext; in and out identical or disjoint).
// `seal_streamed` and `open_streamed` write with non-temporal stores
// (GcmOutput::Streamed); null for a backend without them.
template <std::size_t KeyBytes>
struct GcmKeyOps {
    void (*setup)(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept;
    SealFn seal;
    OpenFn open;
    SealFn seal_streamed;
    OpenFn open_streamed;
};

// One backend: AES-256 (14 rounds) and AES-128 (10 rounds).
struct GcmOps {
    GcmBackend backend;
    GcmKeyOps<32> aes256;
    GcmKeyOps<16> aes128;

    template <std::size_t KeyBytes>
    const GcmKeyOps<KeyBytes>& for_key() const noexcept {
        if constexpr (KeyBytes == 32) {
            return aes256;
        } else {
            return aes128;
        }
    }
};

extern const GcmOps kGcmPortable;
#if defined(__x86_64__)
extern const GcmOps kGcmAesNi;
extern const GcmOps kGcmVaes256;
extern const GcmOps kGcmVaes512;
void aesni_setup(std::span<const std::uint8_t, 32> key, GcmKeySchedule& ks) noexcept;
void aesni_setup128(std::span<const std::uint8_t, 16> key, GcmKeySchedule& ks) noexcept;
#endif
#if defined(__aarch64__)
extern const GcmOps kGcmArmV8;
#endif

// The backends of this build, best first (aes_gcm.cpp). A key made without
// naming a backend takes the one in use when it is set up.
extern Dispatch<GcmOps, GcmBackend> gcm_dispatch;

// H * x^-1 in GF(2^128), for H = {low, high} words of AES_K(0^128) read as a
// big-endian integer (bit-reflected: the top bit is the coefficient of x^0).
// Dividing by x is a left shift; the bit shifted out, x^0, becomes x^-1 =
// x^127 + x^6 + x + 1, which is the constant 0xC2000000000000000000000000000001.
// Storing H * x^-1 lets a plain carry-less product followed by Montgomery
// reduction by z^128 (the backends' multiply) come out as the field product.
inline std::array<std::uint64_t, 2> gcm_times_x_inverse(std::uint64_t lo, std::uint64_t hi) noexcept {
    const std::uint64_t mask = 0 - (hi >> 63);
    return {(lo << 1) ^ (mask & 1u), ((hi << 1) | (lo >> 63)) ^ (mask & 0xC200000000000000ull)};
}

// Counter block i for a 96-bit nonce: nonce || i (32-bit big-endian). Block 1
// is J0, which masks the tag; data uses blocks 2, 3, ...
inline std::array<std::uint8_t, 16> gcm_counter_block(Nonce nonce, std::uint32_t i) noexcept {
    std::array<std::uint8_t, 16> block;
    std::memcpy(block.data(), nonce.data(), 12);
    store_be32(block.data() + 12, i);
    return block;
}

// GHASH input taken W blocks at a time: what is left after the whole groups
// (fewer than W blocks, the last maybe partial) copied into `buf` and
// zero-padded to whole blocks. Returns how many blocks that is (0 if none).
template <std::size_t W>
inline std::size_t gcm_padded_rest(Bytes data, std::uint8_t (&buf)[16 * W]) noexcept {
    const std::size_t rest = data.size() % (16 * W);
    std::memset(buf, 0, sizeof buf);
    copy_bytes(buf, data.last(rest));
    return (rest + 15) / 16;
}

// The end of every open: a constant-time comparison of all 16 tag bytes;
// on a mismatch `out` is overwritten with zeros.
inline bool gcm_finish_open(std::span<const std::uint8_t, 16> computed, std::span<const std::uint8_t, 16> expected,
                            MutBytes out) noexcept {
    std::uint8_t match = ct::ct_eq(computed, expected);
    ct::declassify(&match, sizeof match);  // the verdict is the caller's to know
    if (match == 1) return true;
    secure_wipe(out);
    return false;
}

}  // namespace korvix::aead::detail
