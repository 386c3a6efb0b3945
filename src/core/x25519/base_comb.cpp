// X25519(k, 9) by a fixed-base comb on edwards25519: the scalar in signed
// radix 16, one table entry added per digit, chosen by a full scan.
#include <array>
#include <cstdint>

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "x25519/base_table.hpp"
#include "x25519/x25519_backends.hpp"
#include "x25519/x25519_base_comb.hpp"

namespace korvix::x25519::detail {

namespace {

// The table is computed once, on first use, from the compile-time constants
// (clang's default constexpr budget is too small to build it while
// compiling; about 0.1 ms here). Public data: no secret reaches it.
const CombTable& comb_table() noexcept {
    static const CombTable table = make_comb_table();
    return table;
}

// The entry |digit| of row `row` (the identity for 0), negated when digit
// < 0; every entry of the row is read. digit in [-8, 8].
EdPrecomp select_entry(const CombTable& table, unsigned row, std::int8_t digit) noexcept {
    const std::uint64_t negative = static_cast<std::uint64_t>(static_cast<std::uint8_t>(digit)) >> 7;
    const std::uint64_t neg_mask = 0 - ct::value_barrier(negative);
    // |digit| = (digit ^ s) - s for s = digit >> 7 (all ones when negative).
    const std::uint64_t magnitude =
        ((static_cast<std::uint64_t>(static_cast<std::int64_t>(digit)) ^ neg_mask) - neg_mask) & 0xFF;
    EdPrecomp out{kOne, kOne, kZero};
    for (unsigned j = 0; j < kCombEntries; ++j) {
        // All ones when magnitude == j + 1: (x - 1) >> 63 is 1 only for x = 0.
        const std::uint64_t hit = 0 - (((magnitude ^ (j + 1)) - 1) >> 63);
        const std::uint64_t mask = ct::value_barrier(hit);
        fe_cmov(mask, out.ypx, table[row][j].ypx);
        fe_cmov(mask, out.ymx, table[row][j].ymx);
        fe_cmov(mask, out.xy2d, table[row][j].xy2d);
    }
    // -(x, y) = (-x, y): y + x and y - x trade places, 2dxy changes sign.
    fe_cswap(neg_mask, out.ypx, out.ymx);
    fe_cmov(neg_mask, out.xy2d, fe_sub(kZero, out.xy2d));
    return out;
}

// k = sum e[i] 16^i with every e[i] in [-8, 7] except e[63] in [0, 8]
// (k < 2^255).
void signed_radix16(std::span<const std::uint8_t, 32> k, std::array<std::int8_t, 64>& e) noexcept {
    for (unsigned i = 0; i < 32; ++i) {
        e[2 * i] = static_cast<std::int8_t>(k[i] & 15);
        e[2 * i + 1] = static_cast<std::int8_t>(k[i] >> 4);
    }
    std::int8_t carry = 0;
    for (unsigned i = 0; i < 63; ++i) {
        e[i] = static_cast<std::int8_t>(e[i] + carry);
        carry = static_cast<std::int8_t>((e[i] + 8) >> 4);  // 1 when e[i] >= 8
        e[i] = static_cast<std::int8_t>(e[i] - carry * 16);
    }
    e[63] = static_cast<std::int8_t>(e[63] + carry);
}

struct CombState {
    std::array<std::int8_t, 64> digits;
    EdPrecomp entry;
    EdPoint acc;
};

}  // namespace

void base_comb(std::span<const std::uint8_t, 32> clamped_k, std::span<std::uint8_t, 32> out) noexcept {
    const CombTable& table = comb_table();
    Wiped<CombState> s;
    signed_radix16(clamped_k, s.v.digits);
    // sum over odd i of e[i] 16^(i-1) B, times 16, plus the sum over even i:
    // 16^(i-1) = 256^((i-1)/2) is row i/2 for odd i, 16^i = 256^(i/2) for even.
    s.v.acc = kEdIdentity;
    for (unsigned i = 1; i < 64; i += 2) {
        s.v.entry = select_entry(table, i / 2, s.v.digits[i]);
        s.v.acc = ed_add_precomp(s.v.acc, s.v.entry);
    }
    for (unsigned n = 0; n < 4; ++n) s.v.acc = ed_double(s.v.acc);
    for (unsigned i = 0; i < 64; i += 2) {
        s.v.entry = select_entry(table, i / 2, s.v.digits[i]);
        s.v.acc = ed_add_precomp(s.v.acc, s.v.entry);
    }
    // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y); Z != Y as [k]B is never
    // the identity for a clamped k (a multiple of 8 below 8 times the order).
    Wiped<std::array<std::uint8_t, 32>> bytes;
    bytes.v = fe_to_bytes(fe_mul(fe_add(s.v.acc.z, s.v.acc.y), fe_invert(fe_sub(s.v.acc.z, s.v.acc.y))));
    for (unsigned i = 0; i < 32; ++i) out[i] = bytes.v[i];
}

}  // namespace korvix::x25519::detail
