// The X25519 Montgomery ladder (RFC 7748 section 5) on four 64-bit limbs with
// BMI2 and ADX: for x86-64 CPUs without AVX-512 IFMA. A 4 x 4 limb product is
// sixteen MULX and one fold of its upper half (2^256 = 38 mod p) where five
// 51-bit limbs take twenty-five multiplications. Multiplication and squaring
// are inline assembly, as compilers neither keep two carry chains apart in
// the ADCX and ADOX flags nor keep the limbs out of vector registers (whose
// 16-byte reloads of limbs stored one at a time stall); the additions,
// subtractions and the final reduction are C++ on _addcarryx_u64.
//
// Limb bounds, stated once: a field element is any value below 2^256 (four
// full limbs), congruent to the residue it stands for; every function takes
// and returns such values. Only fe_to_bytes reduces to the canonical value.
// Carries are computed, never branched on, and nothing indexes by a limb.
#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "base/targets.hpp"
#include "x25519/x25519_backends.hpp"

namespace korvix::x25519::detail {

namespace {

using u64 = std::uint64_t;

// value = v[0] + v[1] 2^64 + v[2] 2^128 + v[3] 2^192 < 2^256.
struct Fe64 {
    u64 v[4];
};

#define KORVIX_MULX KORVIX_INLINE KORVIX_TARGET_BMI2_ADX

// lo, and hi in `hi`, of the 128-bit product a b (MULX leaves the flags alone).
KORVIX_MULX u64 mul_wide(u64 a, u64 b, u64& hi) noexcept {
    unsigned long long h;
    const u64 lo = _mulx_u64(a, b, &h);
    hi = h;
    return lo;
}

// out = a + b + carry_in; returns the carry out (0 or 1).
KORVIX_MULX unsigned char adc(unsigned char carry, u64 a, u64 b, u64& out) noexcept {
    unsigned long long o;
    carry = _addcarryx_u64(carry, a, b, &o);
    out = o;
    return carry;
}

// out = a - b - borrow_in; returns the borrow out (0 or 1).
KORVIX_MULX unsigned char sbb(unsigned char borrow, u64 a, u64 b, u64& out) noexcept {
    unsigned long long o;
    borrow = _subborrow_u64(borrow, a, b, &o);
    out = o;
    return borrow;
}

// 38 when bit is 1, 0 when it is 0, without a branch: 2^256 = 2 * 2^255 = 38 (mod p).
constexpr u64 times38(u64 bit) noexcept { return (0 - bit) & 38; }

// r + top 2^256 reduced below 2^256, for top < 2^58 (so that top * 38 fits).
// If adding top * 38 carries out of 2^256, what is left is below top * 38,
// so the 38 that the carry stands for goes into limb 0 without a carry.
KORVIX_MULX Fe64 fold(const u64 (&r)[4], u64 top) noexcept {
    Fe64 out;
    unsigned char c = adc(0, r[0], top * 38, out.v[0]);
    for (unsigned i = 1; i < 4; ++i) c = adc(c, r[i], 0, out.v[i]);
    out.v[0] += times38(c);
    return out;
}

// One row of the schoolbook product for i >= 1: t_i..t_(i+4) += a_i b, with
// MULX for the four products, ADCX carrying the low halves and ADOX the
// high halves (two independent carry chains, the reason for ADX). t_(i+4)
// starts as the top product's high half. %rdx holds a_i.
// clang-format off: the assembly keeps one instruction a line
#define KORVIX_MULX_ROW(ti, ti1, ti2, ti3, ti4)      \
    "xor %%eax, %%eax\n\t"                         \
    "mulx 0(%[b]), %%rax, %%rcx\n\t"              \
    "adcx %%rax, " ti "\n\t"                       \
    "adox %%rcx, " ti1 "\n\t"                      \
    "mulx 8(%[b]), %%rax, %%rcx\n\t"              \
    "adcx %%rax, " ti1 "\n\t"                      \
    "adox %%rcx, " ti2 "\n\t"                      \
    "mulx 16(%[b]), %%rax, %%rcx\n\t"             \
    "adcx %%rax, " ti2 "\n\t"                      \
    "adox %%rcx, " ti3 "\n\t"                      \
    "mulx 24(%[b]), %%rax, " ti4 "\n\t"           \
    "adcx %%rax, " ti3 "\n\t"                      \
    "mov $0, %%eax\n\t"                            \
    "adcx %%rax, " ti4 "\n\t"                      \
    "adox %%rax, " ti4 "\n\t"

// The 512-bit value t_0..t_7 reduced below 2^256 in t_0..t_3: t_low + 38
// t_high (the low halves of 38 t_(4+i) in the ADCX chain, the high halves in
// the ADOX chain), then the top limb (below 40) times 38 into limb 0, and a
// carry out of 2^256 as 38 more, selected by mask. Nothing branches.
#define KORVIX_MULX_REDUCE \
    "xor %%ecx, %%ecx\n\t"             \
    "mov $38, %%edx\n\t"               \
    "mulx %%r12, %%rax, %%r12\n\t"     \
    "adcx %%rax, %[r0]\n\t"             \
    "adox %%r12, %[r1]\n\t"             \
    "mulx %%r13, %%rax, %%r13\n\t"     \
    "adcx %%rax, %[r1]\n\t"             \
    "adox %%r13, %[r2]\n\t"            \
    "mulx %%r14, %%rax, %%r14\n\t"     \
    "adcx %%rax, %[r2]\n\t"            \
    "adox %%r14, %[r3]\n\t"            \
    "mulx %%r15, %%rax, %%r15\n\t"     \
    "adcx %%rax, %[r3]\n\t"            \
    "adox %%rcx, %%r15\n\t"            \
    "adcx %%rcx, %%r15\n\t"            \
    "imul $38, %%r15, %%rax\n\t"       \
    "add %%rax, %[r0]\n\t"              \
    "adc %%rcx, %[r1]\n\t"              \
    "adc %%rcx, %[r2]\n\t"             \
    "adc %%rcx, %[r3]\n\t"             \
    "sbb %%rax, %%rax\n\t"             \
    "and $38, %%eax\n\t"               \
    "add %%rax, %[r0]\n\t"

// The product's limbs t_0..t_3 are the registers the result leaves in (a
// 16-byte load of limbs stored one by one would stall store forwarding),
// early clobbered so that no input shares them; t_4..t_7 are %r12..%r15.
#define KORVIX_MULX_RESULT u64 r0, r1, r2, r3
#define KORVIX_MULX_OUTPUTS [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3)
#define KORVIX_MULX_CLOBBERS "rax", "rcx", "rdx", "r12", "r13", "r14", "r15", "cc"

// a b: the 512-bit schoolbook product in t_0..t_7, then reduced. The
// carries ride in the flags; nothing branches.
KORVIX_MULX Fe64 fe_mul(const Fe64& a, const Fe64& b) noexcept {
    KORVIX_MULX_RESULT;
    __asm__(
        // Row 0: t_0..t_4 = a_0 b.
        "mov 0(%[a]), %%rdx\n\t"
        "mulx 0(%[b]), %[r0], %[r1]\n\t"
        "mulx 8(%[b]), %%rax, %[r2]\n\t"
        "add %%rax, %[r1]\n\t"
        "mulx 16(%[b]), %%rax, %[r3]\n\t"
        "adc %%rax, %[r2]\n\t"
        "mulx 24(%[b]), %%rax, %%r12\n\t"
        "adc %%rax, %[r3]\n\t"
        "adc $0, %%r12\n\t"
        "mov 8(%[a]), %%rdx\n\t" KORVIX_MULX_ROW("%[r1]", "%[r2]", "%[r3]", "%%r12", "%%r13")
        "mov 16(%[a]), %%rdx\n\t" KORVIX_MULX_ROW("%[r2]", "%[r3]", "%%r12", "%%r13", "%%r14")
        "mov 24(%[a]), %%rdx\n\t" KORVIX_MULX_ROW("%[r3]", "%%r12", "%%r13", "%%r14", "%%r15")
        KORVIX_MULX_REDUCE
        : KORVIX_MULX_OUTPUTS
        : [a] "r"(a.v), [b] "r"(b.v), "m"(a), "m"(b)
        : KORVIX_MULX_CLOBBERS);
    return {{r0, r1, r2, r3}};
}

#undef KORVIX_MULX_ROW

// a^2: the six products a_i a_j (i < j) once (two carry chains for the
// rows of a_1), doubled in the ADCX chain while the four squares a_i^2 join
// in the ADOX chain, then reduced.
KORVIX_MULX Fe64 fe_sq(const Fe64& a) noexcept {
    KORVIX_MULX_RESULT;
    __asm__(
        // t_1..t_6 = sum over i < j of a_i a_j 2^(64 (i + j)), below 2^384.
        "mov 0(%[a]), %%rdx\n\t"
        "mulx 8(%[a]), %[r1], %[r2]\n\t"
        "mulx 16(%[a]), %%rax, %[r3]\n\t"
        "add %%rax, %[r2]\n\t"
        "mulx 24(%[a]), %%rax, %%r12\n\t"
        "adc %%rax, %[r3]\n\t"
        "adc $0, %%r12\n\t"
        "mov 8(%[a]), %%rdx\n\t"
        "xor %%r13d, %%r13d\n\t"
        "mulx 16(%[a]), %%rax, %%rcx\n\t"
        "adcx %%rax, %[r3]\n\t"
        "adox %%rcx, %%r12\n\t"
        "mulx 24(%[a]), %%rax, %%rcx\n\t"
        "adcx %%rax, %%r12\n\t"
        "adox %%rcx, %%r13\n\t"
        "mov 16(%[a]), %%rdx\n\t"
        "mulx 24(%[a]), %%rax, %%r14\n\t"
        "adcx %%rax, %%r13\n\t"
        "mov $0, %%eax\n\t"
        "adcx %%rax, %%r14\n\t"
        "adox %%rax, %%r14\n\t"
        // Doubled (ADCX), plus a_i^2 at limb 2i (ADOX); t_7 takes both
        // chains' last carries.
        "xor %%r15d, %%r15d\n\t"
        "mov 0(%[a]), %%rdx\n\t"
        "mulx %%rdx, %[r0], %%rax\n\t"
        "adcx %[r1], %[r1]\n\t"
        "adox %%rax, %[r1]\n\t"
        "mov 8(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%rax, %%rcx\n\t"
        "adcx %[r2], %[r2]\n\t"
        "adox %%rax, %[r2]\n\t"
        "adcx %[r3], %[r3]\n\t"
        "adox %%rcx, %[r3]\n\t"
        "mov 16(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%rax, %%rcx\n\t"
        "adcx %%r12, %%r12\n\t"
        "adox %%rax, %%r12\n\t"
        "adcx %%r13, %%r13\n\t"
        "adox %%rcx, %%r13\n\t"
        "mov 24(%[a]), %%rdx\n\t"
        "mulx %%rdx, %%rax, %%rcx\n\t"
        "adcx %%r14, %%r14\n\t"
        "adox %%rax, %%r14\n\t"
        "adcx %%r15, %%r15\n\t"
        "adox %%rcx, %%r15\n\t"
        KORVIX_MULX_REDUCE
        : KORVIX_MULX_OUTPUTS
        : [a] "r"(a.v), "m"(a)
        : KORVIX_MULX_CLOBBERS);
    return {{r0, r1, r2, r3}};
}
// clang-format on

KORVIX_MULX Fe64 fe_add(const Fe64& a, const Fe64& b) noexcept {
    u64 r[4];
    unsigned char c = 0;
    for (unsigned i = 0; i < 4; ++i) c = adc(c, a.v[i], b.v[i], r[i]);
    return fold(r, c);
}

// a - b; a borrow out of 2^256 takes 38 off, and a second borrow (the first
// left less than 38) another, which cannot borrow again.
KORVIX_MULX Fe64 fe_sub(const Fe64& a, const Fe64& b) noexcept {
    Fe64 r;
    unsigned char c = 0;
    for (unsigned i = 0; i < 4; ++i) c = sbb(c, a.v[i], b.v[i], r.v[i]);
    c = sbb(0, r.v[0], times38(c), r.v[0]);
    for (unsigned i = 1; i < 4; ++i) c = sbb(c, r.v[i], 0, r.v[i]);
    r.v[0] -= times38(c);
    return r;
}

// a * kA24 (121665 < 2^17): the top limb of the product is below 2^17.
KORVIX_MULX Fe64 fe_mul_a24(const Fe64& a) noexcept {
    u64 lo[4], hi[4], r[4];
    for (unsigned i = 0; i < 4; ++i) lo[i] = mul_wide(a.v[i], kA24, hi[i]);
    r[0] = lo[0];
    unsigned char c = 0;
    for (unsigned i = 1; i < 4; ++i) c = adc(c, lo[i], hi[i - 1], r[i]);
    return fold(r, hi[3] + c);
}

KORVIX_MULX Fe64 fe_sq_n(Fe64 a, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

// a^(p - 2) = a^(2^255 - 21) = 1/a (0 for a = 0): the addition chain of
// field25519.hpp's fe_invert, on these limbs.
KORVIX_MULX Fe64 fe_invert(const Fe64& a) noexcept {
    const Fe64 a2 = fe_sq(a);
    const Fe64 a9 = fe_mul(fe_sq_n(a2, 2), a);
    const Fe64 a11 = fe_mul(a9, a2);
    const Fe64 e5 = fe_mul(fe_sq(a11), a9);  // a^(2^5 - 1)
    const Fe64 e10 = fe_mul(fe_sq_n(e5, 5), e5);  // a^(2^10 - 1)
    const Fe64 e20 = fe_mul(fe_sq_n(e10, 10), e10);
    const Fe64 e40 = fe_mul(fe_sq_n(e20, 20), e20);
    const Fe64 e50 = fe_mul(fe_sq_n(e40, 10), e10);
    const Fe64 e100 = fe_mul(fe_sq_n(e50, 50), e50);
    const Fe64 e200 = fe_mul(fe_sq_n(e100, 100), e100);
    const Fe64 e250 = fe_mul(fe_sq_n(e200, 50), e50);  // a^(2^250 - 1)
    return fe_mul(fe_sq_n(e250, 5), a11);  // (2^250 - 1) 2^5 + 11 = p - 2
}

// The 255 low bits of 32 little-endian bytes (the top bit of u is ignored);
// values from p up are kept unreduced and behave as their residue.
KORVIX_MULX Fe64 fe_from_bytes(std::span<const std::uint8_t, 32> in) noexcept {
    Fe64 r{};
    for (unsigned i = 0; i < 32; ++i) r.v[i / 8] |= static_cast<u64>(in[i]) << (8 * (i % 8));
    r.v[3] &= ~(u64{1} << 63);
    return r;
}

// The canonical encoding: bit 255 folds back as 19 (value now below 2^255 +
// 19), then a - p = a + 19 - 2^255 replaces a exactly when a + 19 reaches
// 2^255, chosen by mask.
KORVIX_MULX std::array<std::uint8_t, 32> fe_to_bytes(const Fe64& a) noexcept {
    constexpr u64 kLow63 = ~(u64{1} << 63);
    u64 r[4], w[4];
    unsigned char c = adc(0, a.v[0], 19 * (a.v[3] >> 63), r[0]);
    for (unsigned i = 1; i < 3; ++i) c = adc(c, a.v[i], 0, r[i]);
    r[3] = (a.v[3] & kLow63) + c;
    c = adc(0, r[0], 19, w[0]);
    for (unsigned i = 1; i < 4; ++i) c = adc(c, r[i], 0, w[i]);
    const u64 take_w = 0 - ct::value_barrier(w[3] >> 63);
    w[3] &= kLow63;
    std::array<std::uint8_t, 32> out{};
    for (unsigned i = 0; i < 32; ++i) {
        const u64 limb = (w[i / 8] & take_w) | (r[i / 8] & ~take_w);
        out[i] = static_cast<std::uint8_t>(limb >> (8 * (i % 8)));
    }
    return out;
}

// Swaps a and b when mask is all ones; leaves them when it is zero.
KORVIX_MULX void fe_cswap(u64 mask, Fe64& a, Fe64& b) noexcept {
    for (unsigned i = 0; i < 4; ++i) {
        const u64 t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

struct MulxState {
    Fe64 x1, x2, z2, x3, z3;
    std::array<std::uint8_t, 32> bytes;
};

KORVIX_TARGET_BMI2_ADX void cswap(MulxState& s, u64 swap) noexcept {
    const u64 mask = 0 - swap;
    fe_cswap(mask, s.x2, s.x3);
    fe_cswap(mask, s.z2, s.z3);
}

// One ladder step, the formulas of RFC 7748 section 5 in their order (those
// of ladder_portable.cpp).
KORVIX_TARGET_BMI2_ADX void ladder_step(MulxState& s) noexcept {
    const Fe64 a = fe_add(s.x2, s.z2);
    const Fe64 aa = fe_sq(a);
    const Fe64 b = fe_sub(s.x2, s.z2);
    const Fe64 bb = fe_sq(b);
    const Fe64 e = fe_sub(aa, bb);
    const Fe64 c = fe_add(s.x3, s.z3);
    const Fe64 d = fe_sub(s.x3, s.z3);
    const Fe64 da = fe_mul(d, a);
    const Fe64 cb = fe_mul(c, b);
    s.x3 = fe_sq(fe_add(da, cb));
    s.z3 = fe_mul(s.x1, fe_sq(fe_sub(da, cb)));
    s.x2 = fe_mul(aa, bb);
    s.z2 = fe_mul(e, fe_add(aa, fe_mul_a24(e)));
}

// x_2 / z_2, canonical (0 for z_2 = 0, a low-order u).
KORVIX_TARGET_BMI2_ADX void ladder_finish(MulxState& s) noexcept {
    s.bytes = fe_to_bytes(fe_mul(s.x2, fe_invert(s.z2)));
}

KORVIX_TARGET_BMI2_ADX void ladder_start(MulxState& s, std::span<const std::uint8_t, 32> u) noexcept {
    s.x1 = fe_from_bytes(u);
    s.x2 = Fe64{{1, 0, 0, 0}};
    s.z2 = Fe64{};
    s.x3 = s.x1;
    s.z3 = Fe64{{1, 0, 0, 0}};
}

void ladder_mulx(std::span<const std::uint8_t, 32> clamped_k, std::span<const std::uint8_t, 32> u,
                 std::span<std::uint8_t, 32> out) noexcept {
    Wiped<MulxState> s;
    ladder_start(s.v, u);
    ladder_control(
        clamped_k,
        [&s](u64 swap) noexcept {
            cswap(s.v, swap);
            ladder_step(s.v);
        },
        [&s](u64 swap) noexcept { cswap(s.v, swap); });
    ladder_finish(s.v);
    for (unsigned i = 0; i < 32; ++i) out[i] = s.v.bytes[i];
}

}  // namespace

const X25519Ops kX25519Mulx = {ladder_mulx};

}  // namespace korvix::x25519::detail

#endif  // __x86_64__
