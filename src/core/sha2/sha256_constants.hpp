// The SHA-256 constants of FIPS 180-4, computed at compile time from their
// definitions and shared by every backend.
#pragma once

#include <array>
#include <cstdint>

namespace korvix::sha2_detail {

__extension__ typedef unsigned __int128 u128;  // GCC and Clang on 64-bit targets

// The first n primes.
template <unsigned N>
constexpr std::array<std::uint32_t, N> first_primes() noexcept {
    std::array<std::uint32_t, N> p{};
    unsigned found = 0;
    for (std::uint32_t c = 2; found < N; ++c) {
        bool prime = true;
        for (std::uint32_t d = 2; d * d <= c; ++d) prime = prime && c % d != 0;
        if (prime) p[found++] = c;
    }
    return p;
}

// floor(x^(1/k)) for k = 2 or 3, by bisection on the result.
constexpr std::uint64_t integer_root(u128 x, unsigned k) noexcept {
    std::uint64_t lo = 0, hi = std::uint64_t{1} << (k == 2 ? 63 : 43);
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        u128 power = 1;
        for (unsigned i = 0; i < k; ++i) power *= mid;
        if (power <= x) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// FIPS 180-4 section 4.2.2: K[t] is the first 32 bits of the fractional part
// of the cube root of the t-th prime: floor(cbrt(p) * 2^32) mod 2^32 =
// floor(cbrt(p * 2^96)) mod 2^32.
constexpr std::array<std::uint32_t, 64> make_round_constants() noexcept {
    std::array<std::uint32_t, 64> k{};
    const auto primes = first_primes<64>();
    for (unsigned t = 0; t < 64; ++t) {
        k[t] = static_cast<std::uint32_t>(integer_root(u128{primes[t]} << 96, 3));
    }
    return k;
}

// FIPS 180-4 section 5.3.3: H(0) is the first 32 bits of the fractional parts
// of the square roots of the first eight primes: floor(sqrt(p * 2^64)) mod 2^32.
constexpr std::array<std::uint32_t, 8> make_initial_state() noexcept {
    std::array<std::uint32_t, 8> h{};
    const auto primes = first_primes<8>();
    for (unsigned i = 0; i < 8; ++i) {
        h[i] = static_cast<std::uint32_t>(integer_root(u128{primes[i]} << 64, 2));
    }
    return h;
}

inline constexpr std::array<std::uint32_t, 64> kRoundConstants = make_round_constants();
inline constexpr std::array<std::uint32_t, 8> kInitialState = make_initial_state();
// Spot checks against the values printed in FIPS 180-4.
static_assert(kRoundConstants[0] == 0x428a2f98u && kRoundConstants[1] == 0x71374491u);
static_assert(kRoundConstants[63] == 0xc67178f2u);
static_assert(kInitialState[0] == 0x6a09e667u && kInitialState[7] == 0x5be0cd19u);

}  // namespace korvix::sha2_detail
