#include "mlkem/ntt.hpp"

namespace korvix::mlkem {
namespace {

constexpr unsigned bit_rev7(unsigned i) noexcept {
    unsigned r = 0;
    for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
    return r;
}

constexpr std::array<std::uint16_t, 128> make_zetas() noexcept {
    std::array<std::uint16_t, 128> z{};
    for (unsigned i = 0; i < 128; ++i) {
        std::uint32_t v = 1;
        for (unsigned e = 0; e < bit_rev7(i); ++e) v = v * 17 % kQ32;
        z[i] = static_cast<std::uint16_t>(v);
    }
    return z;
}

constexpr std::array<std::uint16_t, 128> kZetaTable = make_zetas();
static_assert(kZetaTable[0] == 1 && kZetaTable[1] == 1729 && kZetaTable[2] == 2580 &&
              kZetaTable[7] == 848 && kZetaTable[121] == 1212 && kZetaTable[127] == 2154);

// Shoup companions of the zetas, for mul_shoup.
constexpr std::array<std::uint16_t, 128> make_shoup(const std::array<std::uint16_t, 128>& w) noexcept {
    std::array<std::uint16_t, 128> s{};
    for (unsigned i = 0; i < 128; ++i) s[i] = shoup_companion(w[i]);
    return s;
}
constexpr std::array<std::uint16_t, 128> kZetaShoup = make_shoup(kZetaTable);

// 128^-1 mod q, the factor that completes the inverse transform.
constexpr FieldElement kNInv = 3303;
static_assert((kNInv * 128u) % kQ32 == 1);
// The last inverse layer's factor ZETAS[1] folded with 128^-1.
constexpr FieldElement kNInvZeta1 = static_cast<FieldElement>(kNInv * 1729u % kQ32);

// One forward layer: blocks of 2*len coefficients, each with its own zeta
// (taken in increasing order from index `first`). Cooley-Tukey butterfly.
template <std::size_t Len>
inline void ntt_layer(Polynomial& f, std::size_t first) noexcept {
    for (std::size_t start = 0, i = first; start < kN; start += 2 * Len, ++i) {
        const std::uint16_t z = kZetaTable[i], zs = kZetaShoup[i];
        std::uint16_t* lo = &f.c[start];
        std::uint16_t* hi = &f.c[start + Len];
        for (std::size_t j = 0; j < Len; ++j) {
            const std::uint16_t t = mul_shoup(hi[j], z, zs);
            hi[j] = field_sub(lo[j], t);
            lo[j] = field_add(lo[j], t);
        }
    }
}

// One inverse layer: zetas taken in decreasing order from index `first`.
// Gentleman-Sande butterfly.
template <std::size_t Len>
inline void ntt_inverse_layer(Polynomial& f, std::size_t first) noexcept {
    for (std::size_t start = 0, i = first; start < kN; start += 2 * Len, --i) {
        const std::uint16_t z = kZetaTable[i], zs = kZetaShoup[i];
        std::uint16_t* lo = &f.c[start];
        std::uint16_t* hi = &f.c[start + Len];
        for (std::size_t j = 0; j < Len; ++j) {
            const std::uint16_t t = lo[j];
            lo[j] = field_add(t, hi[j]);
            hi[j] = mul_shoup(field_sub(hi[j], t), z, zs);
        }
    }
}

}  // namespace

const std::array<std::uint16_t, 128> kZetas = kZetaTable;

// Layers len = 128 .. 2 use ZETAS[1..127] in increasing order: layer len
// starts at index 128 / len.
void ntt(Polynomial& f) noexcept {
    ntt_layer<128>(f, 1);
    ntt_layer<64>(f, 2);
    ntt_layer<32>(f, 4);
    ntt_layer<16>(f, 8);
    ntt_layer<8>(f, 16);
    ntt_layer<4>(f, 32);
    ntt_layer<2>(f, 64);
}

// Layers len = 2 .. 64 use ZETAS[127..2] in decreasing order: layer len
// starts at index 256 / len - 1. The last layer (len = 128, ZETAS[1]) is
// merged with the multiplication of every coefficient by 128^-1.
void ntt_inverse(Polynomial& f) noexcept {
    ntt_inverse_layer<2>(f, 127);
    ntt_inverse_layer<4>(f, 63);
    ntt_inverse_layer<8>(f, 31);
    ntt_inverse_layer<16>(f, 15);
    ntt_inverse_layer<32>(f, 7);
    ntt_inverse_layer<64>(f, 3);
    constexpr std::uint16_t s_inv = shoup_companion(kNInv);
    constexpr std::uint16_t s_inv_zeta = shoup_companion(kNInvZeta1);
    for (std::size_t j = 0; j < 128; ++j) {
        const std::uint16_t a = f.c[j], b = f.c[j + 128];
        f.c[j] = mul_shoup(field_add(a, b), kNInv, s_inv);
        f.c[j + 128] = mul_shoup(field_sub(b, a), kNInvZeta1, s_inv_zeta);
    }
}

// Base-case products (Algorithm 12) of the pairs (4m, 4m+1), factor
// gamma = ZETAS[64 + m], and (4m+2, 4m+3), factor -gamma:
//   c0 = a0*b0 + a1*b1*gamma,  c1 = a0*b1 + a1*b0.
void multiply_ntts(const Polynomial& f, const Polynomial& g, Polynomial& out) noexcept {
    for (std::size_t m = 0; m < 64; ++m) {
        const FieldElement gamma[2] = {kZetaTable[64 + m], negate_factor(kZetaTable[64 + m])};
        for (std::size_t h = 0; h < 2; ++h) {
            const std::size_t p = 4 * m + 2 * h;
            const FieldElement a0 = f.c[p], a1 = f.c[p + 1], b0 = g.c[p], b1 = g.c[p + 1];
            const FieldElement c0 = field_add(field_mul(a0, b0), field_mul(field_mul(a1, b1), gamma[h]));
            const FieldElement c1 = field_add(field_mul(a0, b1), field_mul(a1, b0));
            out.c[p] = c0;
            out.c[p + 1] = c1;
        }
    }
}

void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept {
    for (std::size_t i = 0; i < kN; ++i) acc[i] = f.c[i];
}

// The same base-case products as multiply_ntts, as 32-bit sums below 2q^2:
// a0*b0 + (a1*b1 mod q)*gamma and a0*b1 + a1*b0.
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    for (std::size_t p = 0; p < kN; p += 2) {
        const FieldElement gz = kZetaTable[64 + (p >> 2)];
        const FieldElement gamma = (p & 2) ? negate_factor(gz) : gz;
        const std::uint32_t a0 = f.c[p], a1 = f.c[p + 1], b0 = g.c[p], b1 = g.c[p + 1];
        acc[p] += a0 * b0 + std::uint32_t{barrett_reduce(a1 * b1)} * gamma;
        acc[p + 1] += a0 * b1 + a1 * b0;
    }
}

void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept {
    for (std::size_t i = 0; i < kN; ++i) out.c[i] = reduce32(acc[i]);
}

// Terms are accumulated unreduced, at most 128 between reductions (so the
// sums stay below 2^32); reducing at the end gives the same canonical values
// as field_add of reduced products.
void inner_product_ntt(std::span<const Polynomial> a, std::span<const Polynomial> b,
                       Polynomial& out) noexcept {
    constexpr std::size_t kMaxUnreduced = 128;  // 128 * 2q^2 < 2^32
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    NttAccumulator acc{};
    for (std::size_t v = 0; v < n; ++v) {
        if (v > 0 && v % kMaxUnreduced == 0) {
            for (auto& x : acc) x = reduce32(x);
        }
        basemul_accumulate(a[v], b[v], acc);
    }
    accumulator_reduce(acc, out);
}

}  // namespace korvix::mlkem
