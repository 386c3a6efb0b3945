#include "mlkem/ntt.hpp"

#include <cstring>

#include "mlkem/arith.hpp"
#include "mlkem/ntt_tables.hpp"

namespace korvix::mlkem {
namespace {

// Shoup companions of the zetas, for mul_shoup.
constexpr Table128 make_shoup(const Table128& w) noexcept {
    Table128 s{};
    for (unsigned i = 0; i < 128; ++i) s[i] = shoup_companion(w[i]);
    return s;
}
constexpr Table128 kZetaShoup = make_shoup(kZetaTable);

// The layers with len <= 8 gather their butterflies' two inputs into two
// contiguous halves (see layer_narrow). These tables give each of the 128
// butterflies of such a layer its zeta, in that order: butterfly k belongs to
// group k / len, whose zeta index is first + group (forward) or first - group
// (inverse).
struct LaneZetas {
    Table128 z;
    Table128 shoup;
};
constexpr LaneZetas lane_zetas(unsigned len, unsigned first, bool inverse) noexcept {
    Table128 z{};
    for (unsigned k = 0; k < 128; ++k) z[k] = kZetaTable[inverse ? first - k / len : first + k / len];
    return {z, make_shoup(z)};
}

// Forward layer len starts at zeta index 128 / len; inverse layer len at
// 256 / len - 1, going down.
constexpr LaneZetas kForward8 = lane_zetas(8, 16, false);
constexpr LaneZetas kForward4 = lane_zetas(4, 32, false);
constexpr LaneZetas kForward2 = lane_zetas(2, 64, false);
constexpr LaneZetas kInverse2 = lane_zetas(2, 127, true);
constexpr LaneZetas kInverse4 = lane_zetas(4, 63, true);
constexpr LaneZetas kInverse8 = lane_zetas(8, 31, true);

// Cooley-Tukey butterfly (forward) and Gentleman-Sande butterfly (inverse)
// on canonical values.
inline void butterfly(std::uint16_t& lo, std::uint16_t& hi, std::uint16_t z, std::uint16_t zs) noexcept {
    const std::uint16_t t = mul_shoup(hi, z, zs);
    hi = field_sub(lo, t);
    lo = field_add(lo, t);
}
inline void butterfly_inverse(std::uint16_t& lo, std::uint16_t& hi, std::uint16_t z, std::uint16_t zs) noexcept {
    const std::uint16_t t = lo;
    lo = field_add(t, hi);
    hi = mul_shoup(field_sub(hi, t), z, zs);
}

// A layer with len >= 16: blocks of 2*len coefficients, one zeta per block,
// taken from index `first` upwards (forward) or downwards (inverse). The
// inner loop runs over whole vectors of coefficients.
template <std::size_t Len, bool Inverse>
inline void layer_wide(Polynomial& f, std::size_t first) noexcept {
    for (std::size_t start = 0, i = first; start < kN; start += 2 * Len) {
        const std::uint16_t z = kZetaTable[i], zs = kZetaShoup[i];
        i = Inverse ? i - 1 : i + 1;
        std::uint16_t* lo = &f.c[start];
        std::uint16_t* hi = &f.c[start + Len];
        for (std::size_t j = 0; j < Len; ++j) {
            if constexpr (Inverse) {
                butterfly_inverse(lo[j], hi[j], z, zs);
            } else {
                butterfly(lo[j], hi[j], z, zs);
            }
        }
    }
}

// A layer with len = 8, 4 or 2, whose blocks are shorter than a vector.
// Seen as 256 / len units of len coefficients, the even units are the
// butterflies' lower inputs and the odd units the upper ones: copying them
// apart gives two contiguous halves, where all 128 butterflies run in one
// loop; then they are copied back.
template <std::size_t Len, bool Inverse>
inline void layer_narrow(Polynomial& f, const LaneZetas& zetas) noexcept {
    constexpr std::size_t kUnitBytes = Len * sizeof(std::uint16_t);
    std::array<std::uint16_t, 128> lo, hi;
    for (std::size_t u = 0; u < 128 / Len; ++u) {
        std::memcpy(&lo[u * Len], &f.c[2 * u * Len], kUnitBytes);
        std::memcpy(&hi[u * Len], &f.c[(2 * u + 1) * Len], kUnitBytes);
    }
    for (std::size_t k = 0; k < 128; ++k) {
        if constexpr (Inverse) {
            butterfly_inverse(lo[k], hi[k], zetas.z[k], zetas.shoup[k]);
        } else {
            butterfly(lo[k], hi[k], zetas.z[k], zetas.shoup[k]);
        }
    }
    for (std::size_t u = 0; u < 128 / Len; ++u) {
        std::memcpy(&f.c[2 * u * Len], &lo[u * Len], kUnitBytes);
        std::memcpy(&f.c[(2 * u + 1) * Len], &hi[u * Len], kUnitBytes);
    }
}

}  // namespace

namespace detail::portable {

// Layers len = 128 .. 2 use ZETAS[1..127] in increasing order.
void ntt(Polynomial& f) noexcept {
    layer_wide<128, false>(f, 1);
    layer_wide<64, false>(f, 2);
    layer_wide<32, false>(f, 4);
    layer_wide<16, false>(f, 8);
    layer_narrow<8, false>(f, kForward8);
    layer_narrow<4, false>(f, kForward4);
    layer_narrow<2, false>(f, kForward2);
}

// Layers len = 2 .. 64 use ZETAS[127..2] in decreasing order. The last layer
// (len = 128, ZETAS[1]) is merged with the multiplication of every
// coefficient by 128^-1.
void ntt_inverse(Polynomial& f) noexcept {
    layer_narrow<2, true>(f, kInverse2);
    layer_narrow<4, true>(f, kInverse4);
    layer_narrow<8, true>(f, kInverse8);
    layer_wide<16, true>(f, 15);
    layer_wide<32, true>(f, 7);
    layer_wide<64, true>(f, 3);
    constexpr std::uint16_t s_inv = shoup_companion(kNInv);
    constexpr std::uint16_t s_inv_zeta = shoup_companion(kNInvZeta1);
    for (std::size_t j = 0; j < 128; ++j) {
        const std::uint16_t a = f.c[j], b = f.c[j + 128];
        f.c[j] = mul_shoup(field_add(a, b), kNInv, s_inv);
        f.c[j + 128] = mul_shoup(field_sub(b, a), kNInvZeta1, s_inv_zeta);
    }
}

void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept {
    for (std::size_t i = 0; i < kN; ++i) acc[i] = montgomery_mul(static_cast<std::int16_t>(f.c[i]), 1);
}

// FIPS 203 Algorithm 12 on every pair, each term scaled by 2^-16:
//   c0 += a0*b0 + (a1*b1)*gamma,  c1 += a0*b1 + a1*b0.
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    for (std::size_t k = 0; k < kN / 2; ++k) {
        const auto a0 = static_cast<std::int16_t>(f.c[2 * k]), a1 = static_cast<std::int16_t>(f.c[2 * k + 1]);
        const auto b0 = static_cast<std::int16_t>(g.c[2 * k]), b1 = static_cast<std::int16_t>(g.c[2 * k + 1]);
        const std::int16_t c0 =
            static_cast<std::int16_t>(montgomery_mul(a0, b0) + montgomery_mul(montgomery_mul(a1, b1), kGammaMont[k]));
        const std::int16_t c1 = static_cast<std::int16_t>(montgomery_mul(a0, b1) + montgomery_mul(a1, b0));
        acc[2 * k] = static_cast<std::int16_t>(acc[2 * k] + c0);
        acc[2 * k + 1] = static_cast<std::int16_t>(acc[2 * k + 1] + c1);
    }
}

void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept {
    for (std::size_t i = 0; i < kN; ++i) out.c[i] = caddq(montgomery_mul(acc[i], kMontR2));
}

}  // namespace detail::portable

// The public entries: the chosen backend.
void ntt(Polynomial& f) noexcept { arith().ntt(f); }
void ntt_inverse(Polynomial& f) noexcept { arith().ntt_inverse(f); }
void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept { arith().accumulator_init(f, acc); }
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept {
    arith().basemul_accumulate(f, g, acc);
}
void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept { arith().accumulator_reduce(acc, out); }

// Up to kMaxTerms products share one accumulator; longer vectors are summed
// chunk by chunk with field_add.
void inner_product_ntt(std::span<const Polynomial> a, std::span<const Polynomial> b, Polynomial& out) noexcept {
    const ArithOps& ops = arith();
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    out = Polynomial{};
    for (std::size_t start = 0; start < n; start += kMaxAccumulatedProducts) {
        NttAccumulator acc{};
        for (std::size_t v = start; v < n && v < start + kMaxAccumulatedProducts; ++v) {
            ops.basemul_accumulate(a[v], b[v], acc);
        }
        Polynomial part;
        ops.accumulator_reduce(acc, part);
        if (start == 0) {
            out = part;
        } else {
            poly_add(out, part, out);
        }
    }
}

}  // namespace korvix::mlkem
