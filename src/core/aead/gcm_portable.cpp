// Portable AES-GCM (AES-256 and AES-128, SP 800-38D): constant time on any
// CPU. The mode here; the bitsliced cipher in aes_portable.cpp and GHASH in
// ghash_portable.cpp. No branch and no memory index depends on the key or
// the data.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "aead/aes_portable.hpp"
#include "aead/gcm_backends.hpp"
#include "aead/ghash_portable.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

namespace {

// GCTR (SP 800-38D 6.5) from counter `first`: out = in ^ keystream.
template <unsigned Nr>
void gctr(const GcmKeySchedule& ks, Nonce nonce, std::uint32_t first, Bytes in, MutBytes out) noexcept {
    std::uint8_t ks_blocks[16 * kAesPortableBlocks];
    std::uint32_t ctr = first;
    for (std::size_t off = 0; off < in.size(); off += sizeof ks_blocks) {
        for (unsigned blk = 0; blk < kAesPortableBlocks; ++blk) {
            std::memcpy(ks_blocks + 16 * blk, gcm_counter_block(nonce, ctr++).data(), 16);
        }
        aes_portable_encrypt8<Nr>(ks, ks_blocks);
        const std::size_t n = std::min(in.size() - off, sizeof ks_blocks);
        for (std::size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ ks_blocks[i];
    }
}

// The tag before truncation: GCTR(J0, S) with J0 = nonce || 1.
template <unsigned Nr>
void compute_tag(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes ciphertext,
                 std::span<std::uint8_t, 16> tag) noexcept {
    std::uint8_t s[16];
    ghash_portable(ks, aad, ciphertext, s);
    gctr<Nr>(ks, nonce, 1, Bytes(s, 16), tag);
}

template <std::size_t KeyBytes>
void portable_setup(std::span<const std::uint8_t, KeyBytes> key, GcmKeySchedule& ks) noexcept {
    constexpr unsigned kNr = KeyBytes / 4 + 6;
    aes_portable_key_schedule<KeyBytes>(key, ks);
    std::uint8_t h[16 * kAesPortableBlocks] = {};
    aes_portable_encrypt8<kNr>(ks, h);  // block 0 is AES_K(0^128)
    ghash_portable_set_key(ks, h);
    secure_wipe(h, sizeof h);
}

template <unsigned Nr>
void portable_seal(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, MutBytes out,
                   std::span<std::uint8_t, 16> tag) noexcept {
    gctr<Nr>(ks, nonce, 2, in, out);
    compute_tag<Nr>(ks, nonce, aad, out, tag);
}

// Verifies before decrypting: nothing is decrypted unless the tag matches.
template <unsigned Nr>
bool portable_open(const GcmKeySchedule& ks, Nonce nonce, Bytes aad, Bytes in, std::span<const std::uint8_t, 16> tag,
                   MutBytes out) noexcept {
    std::uint8_t expected[16];
    compute_tag<Nr>(ks, nonce, aad, in, expected);
    if (!gcm_finish_open(expected, tag, out)) return false;
    gctr<Nr>(ks, nonce, 2, in, out);
    return true;
}

}  // namespace

const GcmOps kGcmPortable = {GcmBackend::Portable,
                             {portable_setup<32>, portable_seal<14>, portable_open<14>, nullptr, nullptr},
                             {portable_setup<16>, portable_seal<10>, portable_open<10>, nullptr, nullptr}};

}  // namespace korvix::aead::detail
