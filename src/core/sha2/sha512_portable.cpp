// Portable SHA-512 compression (FIPS 180-4 section 6.4.2), with the message
// schedule kept as a 16-word ring.
#include "base/endian.hpp"
#include "base/secure.hpp"
#include "sha2/sha512_backends.hpp"
#include "sha2/sha512_constants.hpp"

namespace korvix::sha2_detail {

namespace {

constexpr std::uint64_t rotr(std::uint64_t x, unsigned n) noexcept { return (x >> n) | (x << (64 - n)); }
// FIPS 180-4 (4.10) to (4.13).
constexpr std::uint64_t big_sigma0(std::uint64_t x) noexcept { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
constexpr std::uint64_t big_sigma1(std::uint64_t x) noexcept { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
constexpr std::uint64_t small_sigma0(std::uint64_t x) noexcept { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
constexpr std::uint64_t small_sigma1(std::uint64_t x) noexcept { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
// Ch and Maj, (4.8) and (4.9).
constexpr std::uint64_t ch(std::uint64_t x, std::uint64_t y, std::uint64_t z) noexcept { return (x & y) ^ (~x & z); }
constexpr std::uint64_t maj(std::uint64_t x, std::uint64_t y, std::uint64_t z) noexcept {
    return (x & y) ^ (x & z) ^ (y & z);
}

void compress_block(std::array<std::uint64_t, 8>& state, const std::uint8_t* block,
                    std::array<std::uint64_t, 16>& w) noexcept {
    std::array<std::uint64_t, 8> v = state;  // a, b, c, d, e, f, g, h
    for (unsigned t = 0; t < 80; ++t) {
        if (t < 16) {
            w[t] = load_be64(block + 8 * t);
        } else {  // W[t] from W[t-2], W[t-7], W[t-15], W[t-16], all within the ring
            w[t % 16] += small_sigma1(w[(t - 2) % 16]) + w[(t - 7) % 16] + small_sigma0(w[(t - 15) % 16]);
        }
        const std::uint64_t t1 = v[7] + big_sigma1(v[4]) + ch(v[4], v[5], v[6]) + kRoundConstants512[t] + w[t % 16];
        const std::uint64_t t2 = big_sigma0(v[0]) + maj(v[0], v[1], v[2]);
        v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (unsigned i = 0; i < 8; ++i) state[i] += v[i];
    secure_wipe(v.data(), sizeof v);
}

void compress_portable(std::array<std::uint64_t, 8>& state, std::span<const std::uint8_t> blocks) noexcept {
    Wiped<std::array<std::uint64_t, 16>> w;
    for (std::size_t off = 0; off < blocks.size(); off += kSha512BlockSize) {
        compress_block(state, blocks.data() + off, w.v);
    }
}

}  // namespace

const Sha512Ops kSha512Portable = {compress_portable};

}  // namespace korvix::sha2_detail
