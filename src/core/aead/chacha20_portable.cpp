// Portable ChaCha20 (RFC 8439 2.1-2.4): 32-bit additions, XORs and
// rotations, one block at a time; nothing depends on the key or the data but
// the values computed.
#include <bit>
#include <cstring>

#include "aead/chacha_backends.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

namespace {

// RFC 8439 2.1.
inline void quarter_round(ChachaState& x, unsigned a, unsigned b, unsigned c, unsigned d) noexcept {
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

void chacha20_block(const ChachaState& s, std::uint8_t out[64]) noexcept {
    ChachaState x = s;
    for (unsigned i = 0; i < 10; ++i) {  // 20 rounds: a column round, then a diagonal round
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (unsigned i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + s[i]);
    secure_wipe(x.data(), sizeof x);
}

void chacha20_xor_portable(const ChachaKey& key, std::uint32_t counter, Nonce nonce, Bytes in, MutBytes out) noexcept {
    ChachaState s = chacha_state(key, counter, nonce);
    std::uint8_t ks[64];
    for (std::size_t off = 0; off < in.size(); off += 64) {
        chacha20_block(s, ks);
        ++s[12];
        const std::size_t n = in.size() - off < 64 ? in.size() - off : 64;
        for (std::size_t i = 0; i < n; ++i) out[off + i] = in[off + i] ^ ks[i];
    }
    secure_wipe(ks, sizeof ks);
    secure_wipe(s.data(), sizeof s);
}

const ChachaOps kChachaPortable = {ChachaBackend::Portable, chacha20_xor_portable, nullptr, nullptr, nullptr};

}  // namespace korvix::aead::detail
