// The SHA-512 constants of FIPS 180-4, computed at compile time from their
// definitions and shared by every backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "sha2/sha256_constants.hpp"

namespace korvix::sha2_detail {

// A 256-bit unsigned integer, least significant 64-bit word first: wide
// enough for a cube of a 68-bit number (the roots below are under 2^67).
struct U256 {
    std::array<std::uint64_t, 4> w{};
};

// a * b mod 2^256, schoolbook on 64-bit words.
constexpr U256 mul(const U256& a, const U256& b) noexcept {
    U256 r;
    for (unsigned i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
        for (unsigned j = 0; i + j < 4; ++j) {
            const u128 t = u128{a.w[i]} * b.w[j] + r.w[i + j] + carry;
            r.w[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
    }
    return r;
}

constexpr bool less_or_equal(const U256& a, const U256& b) noexcept {
    for (unsigned i = 4; i-- > 0;) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    }
    return true;
}

constexpr U256 from_u128(u128 x) noexcept {
    return U256{{static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(x >> 64), 0, 0}};
}

// floor((p * 2^(64 k))^(1/k)) for a small p and k = 2 or 3: the integer
// part of p^(1/k) (under 8 for the primes used) followed by 64 fraction
// bits. The first 32 fraction bits come from the narrow root of the SHA-256
// constants; bisection finds the other 32 (a full-width bisection would
// exceed the compiler's constant-evaluation budget).
constexpr u128 wide_root(std::uint32_t p, unsigned k) noexcept {
    U256 x;
    x.w[k] = p;  // p * 2^(64 k)
    const u128 top = integer_root(u128{p} << (32 * k), k);  // floor(p^(1/k) * 2^32)
    u128 lo = top << 32, hi = ((top + 1) << 32) - 1;
    while (lo < hi) {
        const u128 mid = lo + (hi - lo + 1) / 2;
        U256 power = from_u128(1);
        for (unsigned i = 0; i < k; ++i) power = mul(power, from_u128(mid));
        if (less_or_equal(power, x)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

inline constexpr std::array<std::uint32_t, 80> kFirst80Primes = first_primes<80>();

// FIPS 180-4 section 4.2.3: K[t] is the first 64 bits of the fractional part
// of the cube root of the t-th prime. One variable per constant, so that each
// is its own constant evaluation (one evaluation for all 80 exceeds Clang's
// step limit).
template <unsigned T>
inline constexpr std::uint64_t kRoundConstant512 = static_cast<std::uint64_t>(wide_root(kFirst80Primes[T], 3));

template <std::size_t... T>
constexpr std::array<std::uint64_t, sizeof...(T)> round_constants_512(std::index_sequence<T...>) noexcept {
    return {kRoundConstant512<T>...};
}

// FIPS 180-4 section 5.3.5: H(0) is the first 64 bits of the fractional parts
// of the square roots of the first eight primes.
template <std::size_t... I>
constexpr std::array<std::uint64_t, sizeof...(I)> initial_state_512(std::index_sequence<I...>) noexcept {
    return {static_cast<std::uint64_t>(wide_root(kFirst80Primes[I], 2))...};
}

inline constexpr std::array<std::uint64_t, 80> kRoundConstants512 = round_constants_512(std::make_index_sequence<80>());
inline constexpr std::array<std::uint64_t, 8> kInitialState512 = initial_state_512(std::make_index_sequence<8>());
// Spot checks against the values printed in FIPS 180-4.
static_assert(kRoundConstants512[0] == 0x428a2f98d728ae22u && kRoundConstants512[1] == 0x7137449123ef65cdu);
static_assert(kRoundConstants512[79] == 0x6c44198c4a475817u);
static_assert(kInitialState512[0] == 0x6a09e667f3bcc908u && kInitialState512[7] == 0x5be0cd19137e2179u);

}  // namespace korvix::sha2_detail
