// Portable GHASH with masked integer multiplication (ghash_portable.hpp).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "aead/ghash_portable.hpp"
#include "base/bytes.hpp"
#include "base/endian.hpp"

namespace korvix::aead::detail {

namespace {

// A block read as a big-endian 128-bit integer.
struct U128 {
    std::uint64_t lo, hi;
};

U128 load_block(const std::uint8_t* p) noexcept { return {load_be64(p + 8), load_be64(p)}; }

#if defined(__SIZEOF_INT128__)

__extension__ typedef unsigned __int128 Uint128;

// Masks of the bits whose positions are k modulo 5, k = 0..4.
template <typename T>
constexpr std::array<T, 5> residue_masks() noexcept {
    std::array<T, 5> m{};
    for (unsigned p = 0; p < 8 * sizeof(T); ++p) m[p % 5] |= T{1} << p;
    return m;
}
constexpr auto kResidue64 = residue_masks<std::uint64_t>();
constexpr auto kResidue128 = residue_masks<Uint128>();

// Carry-less 64 x 64 -> 128 product from integer products. Each operand is
// split into five masks whose set bits are 5 apart; an integer product of
// two such masks adds at most 13 terms into any bit, so carries never reach
// the next bit of the same residue class mod 5, and masking keeps exactly
// the XOR of the terms. 25 products of 64 x 64 -> 128 bits.
U128 clmul64(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t x[5], y[5];
    for (unsigned i = 0; i < 5; ++i) {
        x[i] = a & kResidue64[i];
        y[i] = b & kResidue64[i];
    }
    Uint128 r = 0;
    for (unsigned k = 0; k < 5; ++k) {
        Uint128 z = 0;
        for (unsigned i = 0; i < 5; ++i) z ^= Uint128{x[i]} * y[(k + 5 - i) % 5];
        r |= z & kResidue128[k];
    }
    return {static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(r >> 64)};
}

#else  // no 128-bit integers: 32-bit pieces

// Carry-less product of two 32-bit values. Each operand is split into four
// masks whose set bits are 4 apart; an integer product of two such masks
// adds at most 8 terms into any bit, so carries never reach the next bit of
// the same residue class mod 4, and masking keeps exactly the XOR of terms.
std::uint64_t clmul32(std::uint32_t x, std::uint32_t y) noexcept {
    constexpr std::uint64_t m0 = 0x11111111, m1 = 0x22222222, m2 = 0x44444444, m3 = 0x88888888;
    const std::uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const std::uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const std::uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const std::uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const std::uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const std::uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) | (z2 & 0x4444444444444444ull) |
           (z3 & 0x8888888888888888ull);
}

std::uint32_t lo32(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }
std::uint32_t hi32(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v >> 32); }

// 64 x 64 -> 128 carry-less product (Karatsuba on 32-bit halves).
U128 clmul64(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t lo = clmul32(lo32(a), lo32(b));
    const std::uint64_t hi = clmul32(hi32(a), hi32(b));
    const std::uint64_t mid = clmul32(lo32(a) ^ hi32(a), lo32(b) ^ hi32(b)) ^ lo ^ hi;
    return {lo ^ (mid << 32), hi ^ (mid >> 32)};
}

#endif

// Product of two field elements, with one factor premultiplied by x^-1:
// returns a * b * x. Read as integers, the elements hold the bit-reflected
// polynomials, so their carry-less product U (256 bits) equals
// z^255 * (a b x)(1/z); Montgomery reduction by z^128 modulo the reflected
// polynomial z^128 + z^127 + z^126 + z^121 + 1 then yields a b x itself.
// c = z^63 + z^62 + z^57 (0xC2 << 56) is that polynomial's middle terms, z^64-aligned.
U128 gf128_mul_x(U128 a, U128 b) noexcept {
    const U128 l = clmul64(a.lo, b.lo);
    const U128 h = clmul64(a.hi, b.hi);
    U128 m = clmul64(a.lo ^ a.hi, b.lo ^ b.hi);
    m.lo ^= l.lo ^ h.lo;
    m.hi ^= l.hi ^ h.hi;
    const std::uint64_t u0 = l.lo;
    std::uint64_t u1 = l.hi ^ m.lo, u2 = h.lo ^ m.hi, u3 = h.hi;
    // Clear word 0, then word 1, by adding multiples of the polynomial.
    u1 ^= (u0 << 63) ^ (u0 << 62) ^ (u0 << 57);
    u2 ^= (u0 >> 1) ^ (u0 >> 2) ^ (u0 >> 7) ^ u0;
    u2 ^= (u1 << 63) ^ (u1 << 62) ^ (u1 << 57);
    u3 ^= (u1 >> 1) ^ (u1 >> 2) ^ (u1 >> 7) ^ u1;
    return {u2, u3};
}

// Running GHASH: Y = (Y ^ X) * H per block, partial last block zero-padded.
class Ghash {
public:
    explicit Ghash(const GcmKeySchedule& ks) noexcept
        : h_{ks.h_powers[kGcmMaxPowers - 1][0], ks.h_powers[kGcmMaxPowers - 1][1]} {}

    void absorb(Bytes data) noexcept {
        std::size_t off = 0;
        for (; off + 16 <= data.size(); off += 16) block(load_block(data.data() + off));
        if (off < data.size()) {
            std::uint8_t last[16] = {};
            copy_bytes(last, data.subspan(off));
            block(load_block(last));
        }
    }
    // The length block len(A) || len(C) in bits, then S into `out`.
    void finish(std::size_t aad_len, std::size_t text_len, std::uint8_t* out) noexcept {
        block({std::uint64_t{text_len} * 8, std::uint64_t{aad_len} * 8});
        store_be64(out, y_.hi);
        store_be64(out + 8, y_.lo);
    }

private:
    void block(U128 x) noexcept { y_ = gf128_mul_x({y_.lo ^ x.lo, y_.hi ^ x.hi}, h_); }
    U128 h_;  // H * x^-1
    U128 y_{0, 0};
};

}  // namespace

void ghash_portable_set_key(GcmKeySchedule& ks, const std::uint8_t* h_block) noexcept {
    const U128 h_block_value = load_block(h_block);
    const auto hx = gcm_times_x_inverse(h_block_value.lo, h_block_value.hi);
    const U128 h{hx[0], hx[1]};
    U128 power = h;
    for (std::size_t k = 1; k <= kGcmMaxPowers; ++k) {
        ks.h_powers[kGcmMaxPowers - k] = {power.lo, power.hi};
        power = gf128_mul_x(power, h);  // H^k x^-1 * H x^-1 * x = H^(k+1) x^-1
    }
}

void ghash_portable(const GcmKeySchedule& ks, Bytes aad, Bytes ciphertext, std::span<std::uint8_t, 16> s) noexcept {
    Ghash g(ks);
    g.absorb(aad);
    g.absorb(ciphertext);
    g.finish(aad.size(), ciphertext.size(), s.data());
}

}  // namespace korvix::aead::detail
