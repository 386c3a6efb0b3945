// Poly1305 (RFC 8439 2.5) on 64-bit limbs with 128-bit products. Every step
// is the same sequence of multiplications, additions and shifts whatever the
// values: the final reduction selects with a mask.
#include <cstring>

#include "aead/chacha_backends.hpp"
#include "base/bytes.hpp"
#include "base/secure.hpp"

namespace korvix::aead::detail {

__extension__ using U128 = unsigned __int128;  // GCC and Clang on every 64-bit target

Poly1305::Poly1305(std::span<const std::uint8_t, 32> key, PolyBlocksFn wide) noexcept
    // Clamping (RFC 8439 2.5.1): r &= 0x0ffffffc0ffffffc0ffffffc0fffffff.
    : l_{.r0 = load_le64(key.data()) & 0x0FFFFFFC0FFFFFFFull,
         .r1 = load_le64(key.data() + 8) & 0x0FFFFFFC0FFFFFFCull,
         .s1 = 0},
      pad0_(load_le64(key.data() + 16)),
      pad1_(load_le64(key.data() + 24)),
      wide_(wide) {
    l_.s1 = l_.r1 + (l_.r1 >> 2);
}

Poly1305::~Poly1305() { secure_wipe(this, sizeof *this); }

// With r0 < 2^60, s1 < 2^61 and a2 = h2 + carry + hibit <= 9 every product
// sum fits its 128 (d0, d1) or 64 (d2) bits; afterwards h2 <= 4.
inline void Poly1305Limbs::block(std::uint64_t m0, std::uint64_t m1, std::uint64_t hibit) noexcept {
    U128 t = U128{h0} + m0;
    const std::uint64_t a0 = static_cast<std::uint64_t>(t);
    t = U128{h1} + m1 + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t a1 = static_cast<std::uint64_t>(t);
    const std::uint64_t a2 = h2 + static_cast<std::uint64_t>(t >> 64) + hibit;

    const U128 d0 = U128{a0} * r0 + U128{a1} * s1;
    U128 d1 = U128{a0} * r1 + U128{a1} * r0 + U128{a2} * s1;
    std::uint64_t d2 = a2 * r0;
    d1 += static_cast<std::uint64_t>(d0 >> 64);
    d2 += static_cast<std::uint64_t>(d1 >> 64);
    // 2^130 = 5 (mod p): fold the bits from 2^130 up back in, times five.
    const std::uint64_t fold = (d2 >> 2) * 5;
    t = U128{static_cast<std::uint64_t>(d0)} + fold;
    h0 = static_cast<std::uint64_t>(t);
    t = U128{static_cast<std::uint64_t>(d1)} + static_cast<std::uint64_t>(t >> 64);
    h1 = static_cast<std::uint64_t>(t);
    h2 = (d2 & 3) + static_cast<std::uint64_t>(t >> 64);
}

void Poly1305::scalar_blocks(const std::uint8_t* p, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i, p += 16) l_.block(load_le64(p), load_le64(p + 8), 1);
}

// Whole blocks, then the rest (if any) zero-padded to 16 bytes: after a 1
// byte and without the 2^128 bit for the message, as is for padding.
void Poly1305::absorb(Bytes data, bool message) noexcept {
    const std::size_t whole = data.size() / 16;
    blocks(data.data(), whole);
    const std::size_t rest = data.size() % 16;
    if (rest == 0) return;
    std::uint8_t last[16] = {};
    copy_bytes(last, data.subspan(16 * whole));
    if (message) last[rest] = 1;
    l_.block(load_le64(last), load_le64(last + 8), message ? 0 : 1);
    secure_wipe(last, sizeof last);
}

void Poly1305::padded(Bytes data) noexcept { absorb(data, false); }

void Poly1305::message(Bytes data) noexcept { absorb(data, true); }

namespace {

constexpr std::uint32_t kMask26 = (1u << 26) - 1;

Limbs26 to_radix26(std::uint64_t h0, std::uint64_t h1, std::uint64_t h2) noexcept {
    return {static_cast<std::uint32_t>(h0) & kMask26, static_cast<std::uint32_t>(h0 >> 26) & kMask26,
            static_cast<std::uint32_t>((h0 >> 52) | (h1 << 12)) & kMask26,
            static_cast<std::uint32_t>(h1 >> 14) & kMask26, static_cast<std::uint32_t>((h1 >> 40) | (h2 << 24))};
}

// Limbs 0..3 carried into the next (the top one keeps what it gets).
void carry26(std::array<std::uint64_t, 5>& l) noexcept {
    for (unsigned i = 0; i < 4; ++i) l[i + 1] += l[i] >> 26, l[i] &= kMask26;
}

// a b mod p, partly reduced, for limbs below 2^27: 2^130 = 5 (mod p) folds
// the products above limb 4 back in.
Limbs26 mul_radix26(const Limbs26& a, const Limbs26& b) noexcept {
    std::array<std::uint64_t, 5> d{};
    for (unsigned i = 0; i < 5; ++i) {
        for (unsigned j = 0; j < 5; ++j) {
            const std::uint64_t prod = std::uint64_t{a[i]} * b[j];
            if (i + j < 5) {
                d[i + j] += prod;
            } else {
                d[i + j - 5] += 5 * prod;
            }
        }
    }
    carry26(d);
    d[0] += 5 * (d[4] >> 26), d[4] &= kMask26;
    carry26(d);
    return {static_cast<std::uint32_t>(d[0]), static_cast<std::uint32_t>(d[1]), static_cast<std::uint32_t>(d[2]),
            static_cast<std::uint32_t>(d[3]), static_cast<std::uint32_t>(d[4])};
}

}  // namespace

Limbs26 Poly1305::h26() const noexcept { return to_radix26(l_.h0, l_.h1, l_.h2); }

// From lane sums below 2^40: carried, the part above 2^130 folded back in
// times five, carried again; then limbs 0..3 are below 2^26 and limb 4 just
// above at most, so h2 <= 4.
void Poly1305::set_h26(const std::array<std::uint64_t, 5>& sums) noexcept {
    std::array<std::uint64_t, 5> l = sums;
    carry26(l);
    l[0] += 5 * (l[4] >> 26), l[4] &= kMask26;
    carry26(l);
    l_.h0 = l[0] | (l[1] << 26) | (l[2] << 52);
    l_.h1 = (l[2] >> 12) | (l[3] << 14) | (l[4] << 40);
    l_.h2 = l[4] >> 24;
}

const std::array<Limbs26, Poly1305::kPowers>& Poly1305::r_powers(unsigned count) noexcept {
    if (powers_count_ == 0) powers_[0] = to_radix26(l_.r0, l_.r1, 0), powers_count_ = 1;
    for (; powers_count_ < count; ++powers_count_) {
        powers_[powers_count_] = mul_radix26(powers_[powers_count_ - 1], powers_[0]);
    }
    return powers_;
}

namespace {

constexpr std::uint64_t kMask44 = (std::uint64_t{1} << 44) - 1;

std::array<std::uint64_t, 3> to_radix44(std::uint64_t h0, std::uint64_t h1, std::uint64_t h2) noexcept {
    return {h0 & kMask44, ((h0 >> 44) | (h1 << 20)) & kMask44, (h1 >> 24) | (h2 << 40)};
}

}  // namespace

std::array<std::uint64_t, 3> Poly1305::h44() const noexcept { return to_radix44(l_.h0, l_.h1, l_.h2); }

void Poly1305::set_h44(const std::array<std::uint64_t, 3>& l) noexcept {
    l_.h0 = l[0] | (l[1] << 44);
    l_.h1 = (l[1] >> 20) | (l[2] << 24);
    l_.h2 = l[2] >> 40;
}

// From the radix-2^26 powers (limbs 0..3 below 2^26, so their sum with the
// low 24 bits of limb 4 fits 128 bits; the rest of limb 4 lies above 2^128).
const std::array<std::array<std::uint64_t, 3>, Poly1305::kPowers>& Poly1305::r_powers44() noexcept {
    if (!powers44_ready_) {
        const std::array<Limbs26, kPowers>& pw = r_powers(kPowers);
        for (unsigned k = 0; k < kPowers; ++k) {
            U128 v = U128{pw[k][4] & ((1u << 24) - 1)} << 104;
            for (unsigned i = 0; i < 4; ++i) v += U128{pw[k][i]} << (26 * i);
            const auto lo = static_cast<std::uint64_t>(v), hi = static_cast<std::uint64_t>(v >> 64);
            powers44_[k] = to_radix44(lo, hi, pw[k][4] >> 24);
        }
        powers44_ready_ = true;
    }
    return powers44_;
}

void Poly1305::finish(std::span<std::uint8_t, 16> tag) noexcept {
    // h < 2p: h - p = h + 5 - 2^130 is the value whenever h + 5 reaches 2^130.
    U128 t = U128{l_.h0} + 5;
    const std::uint64_t g0 = static_cast<std::uint64_t>(t);
    t = U128{l_.h1} + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t g1 = static_cast<std::uint64_t>(t);
    const std::uint64_t g2 = l_.h2 + static_cast<std::uint64_t>(t >> 64);
    const std::uint64_t use_g = 0 - (g2 >> 2);
    const std::uint64_t f0 = (l_.h0 & ~use_g) | (g0 & use_g);
    const std::uint64_t f1 = (l_.h1 & ~use_g) | (g1 & use_g);
    t = U128{f0} + pad0_;
    store_le64(tag.data(), static_cast<std::uint64_t>(t));
    store_le64(tag.data() + 8, f1 + pad1_ + static_cast<std::uint64_t>(t >> 64));
}

}  // namespace korvix::aead::detail
