// Constant tables of the NTT shared by the arithmetic backends (FIPS 203
// Appendix A and Algorithms 9 to 12), computed at compile time.
#pragma once

#include <array>
#include <cstdint>

#include "mlkem/field.hpp"

namespace korvix::mlkem {

constexpr unsigned bit_rev7(unsigned i) noexcept {
    unsigned r = 0;
    for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    return r;
}

constexpr std::uint32_t pow_mod_q(std::uint32_t base, unsigned e) noexcept {
    std::uint32_t v = 1;
    for (unsigned i = 0; i < e; ++i) v = v * base % kQ32;
    return v;
}

using Table128 = std::array<std::uint16_t, 128>;

constexpr Table128 make_zetas() noexcept {
    Table128 z{};
    for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod_q(17, bit_rev7(i)));
    return z;
}

constexpr Table128 kZetaTable = make_zetas();
static_assert(kZetaTable[0] == 1 && kZetaTable[1] == 1729 && kZetaTable[2] == 2580 && kZetaTable[7] == 848 &&
              kZetaTable[121] == 1212 && kZetaTable[127] == 2154);

// 128^-1 mod q, the factor that completes the inverse transform.
constexpr FieldElement kNInv = 3303;
static_assert((kNInv * 128u) % kQ32 == 1);
// The last inverse layer's factor ZETAS[1] folded with 128^-1.
constexpr FieldElement kNInvZeta1 = static_cast<FieldElement>(kNInv * 1729u % kQ32);

// Base-case factors in Montgomery form: pair k (coefficients 2k, 2k + 1)
// uses gamma = ZETAS[64 + k/2] for even k and -gamma for odd k (FIPS 203
// Algorithm 11: 17^(2 BitRev7(k) + 1)), stored as gamma * 2^16 mod q.
constexpr std::array<std::int16_t, 128> make_gamma_mont() noexcept {
    std::array<std::int16_t, 128> g{};
    for (unsigned k = 0; k < 128; ++k) {
        const std::uint32_t gamma = kZetaTable[64 + k / 2];
        const std::uint32_t signed_gamma = (k & 1) ? (kQ32 - gamma) % kQ32 : gamma;
        g[k] = static_cast<std::int16_t>((signed_gamma << 16) % kQ32);
    }
    return g;
}
constexpr std::array<std::int16_t, 128> kGammaMont = make_gamma_mont();

// 2^32 mod q: montgomery_mul by it multiplies by 2^16, undoing the 2^-16
// that every Montgomery product carries.
constexpr std::int16_t kMontR2 = static_cast<std::int16_t>((std::uint64_t{1} << 32) % kQ32);

// x * 2^16 mod q as a signed value in [-(q-1)/2, (q-1)/2]: the Montgomery
// form of a constant for montgomery_mul.
constexpr std::int16_t to_montgomery(std::uint32_t x) noexcept {
    const auto r = static_cast<std::int32_t>((x % kQ32) * 65536u % kQ32);
    return static_cast<std::int16_t>(r > static_cast<std::int32_t>(kQ32 / 2) ? r - static_cast<std::int32_t>(kQ32) : r);
}

// The companion b * q^-1 mod 2^16 of a Montgomery factor b, as vector lanes use it.
constexpr std::int16_t montgomery_companion(std::int16_t b) noexcept { return mullo16(b, kQInv16); }

// Zeta factors for vector NTT layers whose blocks are narrower than a
// register. A block is 2W coefficients held in two registers of W lanes,
// regrouped so that lane i of the first holds the lower butterfly input
// 2W*block + 2*len*(i / len) + i % len; its zeta is therefore number
// 128/len + W*block/len + i/len (forward) or 256/len - 1 - that offset
// (inverse). Each zeta in Montgomery form, with its companion, per lane.
struct alignas(64) LaneFactors {
    std::array<std::int16_t, 128> z;  // 128 / W blocks x W lanes
    std::array<std::int16_t, 128> zq;  // z * q^-1 mod 2^16
};

template <unsigned W>
constexpr LaneFactors lane_factors(unsigned len, bool inverse) noexcept {
    LaneFactors t{};
    for (unsigned b = 0; b < 128 / W; ++b) {
        for (unsigned i = 0; i < W; ++i) {
            const unsigned offset = W * b / len + i / len;
            const unsigned index = inverse ? 256 / len - 1 - offset : 128 / len + offset;
            t.z[W * b + i] = to_montgomery(kZetaTable[index]);
            t.zq[W * b + i] = montgomery_companion(t.z[W * b + i]);
        }
    }
    return t;
}

// Every zeta in Montgomery form with its companion, for the layers that use
// one zeta for a whole register.
struct ZetaFactors {
    std::array<std::int16_t, 128> z;
    std::array<std::int16_t, 128> zq;
};
constexpr ZetaFactors make_zeta_factors() noexcept {
    ZetaFactors t{};
    for (unsigned i = 0; i < 128; ++i) {
        t.z[i] = to_montgomery(kZetaTable[i]);
        t.zq[i] = montgomery_companion(t.z[i]);
    }
    return t;
}
inline constexpr ZetaFactors kZetaFactors = make_zeta_factors();

// Per pair k of coefficients: gamma_k (Montgomery form) on the even lane,
// zero on the odd lane, so that one vector product serves a whole register.
struct alignas(64) GammaLanes {
    std::array<std::int16_t, 256> g, gq;
};
constexpr GammaLanes make_gamma_lanes() noexcept {
    GammaLanes t{};
    for (unsigned k = 0; k < 128; ++k) {
        t.g[2 * k] = kGammaMont[k];
        t.gq[2 * k] = montgomery_companion(kGammaMont[k]);
    }
    return t;
}
inline constexpr GammaLanes kGammaLanes = make_gamma_lanes();

}  // namespace korvix::mlkem
