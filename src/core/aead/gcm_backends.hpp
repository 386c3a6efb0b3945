// The narrow interface every AES-256-GCM backend offers, and the pieces the
// backends share. Internal to aead/.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "aead/aes_gcm.hpp"
#include "base/ct.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

using Nonce = std::span<const std::uint8_t, 12>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// One backend. `setup` completes a schedule whose round_keys are filled;
// `seal` and `open` assume the size checks of Aes256Gcm have passed
// (in.size() == out.size() <= kMaxPlaintext; in and out identical or disjoint).
struct GcmOps {
    GcmBackend backend;
    void (*setup)(GcmKeySchedule& ks) noexcept;
    void (*seal)(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                 std::span<std::uint8_t, 16> tag) noexcept;
    bool (*open)(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in,
                 std::span<const std::uint8_t, 16> tag, MutBytes out) noexcept;
};

extern const GcmOps kPortableOps;
#if defined(__x86_64__)
extern const GcmOps kAesNiOps;
extern const GcmOps kVaes512Ops;
#endif

// FIPS 197 section 5.2 key expansion for a 256-bit key (constant time).
void aes256_expand_key(std::span<const std::uint8_t, 32> key, GcmKeySchedule& ks) noexcept;

// Fills ks.h_powers from H = AES_K(0^128), given as the encrypted block,
// which is then wiped.
void gcm_set_hash_key(GcmKeySchedule& ks, std::span<std::uint8_t, 16> h_block) noexcept;

// Counter block i for a 96-bit nonce: nonce || i (32-bit big-endian). Block 1
// is J0, which masks the tag; data uses blocks 2, 3, ...
inline std::array<std::uint8_t, 16> gcm_counter_block(Nonce nonce, std::uint32_t i) noexcept {
    std::array<std::uint8_t, 16> block;
    std::memcpy(block.data(), nonce.data(), 12);
    store_be32(block.data() + 12, i);
    return block;
}

// The end of every open: a constant-time comparison of all 16 tag bytes;
// on a mismatch `out` is overwritten with zeros.
inline bool gcm_finish_open(std::span<const std::uint8_t, 16> computed,
                            std::span<const std::uint8_t, 16> expected, MutBytes out) noexcept {
    if (ct::ct_eq(computed, expected) == 1) return true;
    secure_wipe(out);
    return false;
}

}  // namespace korvix::aead::detail
