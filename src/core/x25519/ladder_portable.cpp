// The X25519 Montgomery ladder (RFC 7748 section 5) on five 51-bit limbs.
#include "base/ct.hpp"
#include "base/secure.hpp"
#include "x25519/field25519.hpp"
#include "x25519/x25519_backends.hpp"

namespace korvix::x25519::detail {

namespace {

// The ladder's two points (x_2 : z_2) and (x_3 : z_3) beside the input u.
struct LadderState {
    Fe x1, x2, z2, x3, z3;
};

// One ladder step, the formulas of RFC 7748 section 5 in their order. Every
// input tight, every output tight; the sums and differences are loose.
void ladder_step(LadderState& s) noexcept {
    const Fe a = fe_add(s.x2, s.z2);
    const Fe aa = fe_sq(a);
    const Fe b = fe_sub(s.x2, s.z2);
    const Fe bb = fe_sq(b);
    const Fe e = fe_sub(aa, bb);
    const Fe c = fe_add(s.x3, s.z3);
    const Fe d = fe_sub(s.x3, s.z3);
    const Fe da = fe_mul(d, a);
    const Fe cb = fe_mul(c, b);
    s.x3 = fe_sq(fe_add(da, cb));
    s.z3 = fe_mul(s.x1, fe_sq(fe_sub(da, cb)));
    s.x2 = fe_mul(aa, bb);
    s.z2 = fe_mul(e, fe_add(aa, fe_mul_small(e, kA24)));
}

void ladder_portable(std::span<const std::uint8_t, 32> clamped_k, std::span<const std::uint8_t, 32> u,
                     std::span<std::uint8_t, 32> out) noexcept {
    Wiped<LadderState> s;
    s.v.x1 = fe_from_bytes(u.data());
    s.v.x2 = kOne;
    s.v.z2 = kZero;
    s.v.x3 = s.v.x1;
    s.v.z3 = kOne;
    auto cswap = [&s](std::uint64_t swap) noexcept {
        const std::uint64_t mask = 0 - swap;
        fe_cswap(mask, s.v.x2, s.v.x3);
        fe_cswap(mask, s.v.z2, s.v.z3);
    };
    ladder_control(
        clamped_k,
        [&](std::uint64_t swap) noexcept {
            cswap(swap);
            ladder_step(s.v);
        },
        cswap);
    ladder_result(s.v.x2, s.v.z2, out);
}

}  // namespace

const X25519Ops kX25519Portable = {ladder_portable};

}  // namespace korvix::x25519::detail
