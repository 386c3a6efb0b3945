// X25519: clamping, the all-zero check, key generation and the choice of the
// ladder backend.
#include "x25519/x25519.hpp"

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "rng.hpp"
#include "x25519/x25519_backends.hpp"
#include "x25519/x25519_base_comb.hpp"

namespace korvix::x25519 {

namespace detail {

constexpr Backend<X25519Ops, X25519Backend> kX25519Backends[] = {
#if defined(__x86_64__)
    {X25519Backend::Ifma, "ifma", [](const CpuFeatures& f) noexcept { return f.avx512ifma; }, &kX25519Ifma},
    {X25519Backend::Mulx, "mulx", [](const CpuFeatures& f) noexcept { return f.bmi2 && f.adx; }, &kX25519Mulx},
#endif
    {X25519Backend::Portable, "portable", kAnyCpu, &kX25519Portable},
};

constinit Dispatch<X25519Ops, X25519Backend> x25519_dispatch{"x25519", kX25519Backends};

}  // namespace detail

namespace {

using detail::X25519Ops;

// The ladders and the comb keep points and their sums in registers that spill
// to their frames (up to about 2.5 KiB deep with the inversion, -fstack-usage);
// wiped after each use.
constexpr std::size_t kLadderStackSpill = 4096;

void clamped_ladder(const X25519Ops& ops, X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    SecretArray<32> clamped;
    detail::clamp_scalar(k, clamped.span());
    ops.ladder(clamped.span(), u, out);
    wipe_stack_below<kLadderStackSpill>();
}

}  // namespace

bool backend_available(X25519Backend b) noexcept { return detail::x25519_dispatch.available(b); }

void scalarmult(X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    clamped_ladder(detail::x25519_dispatch.ops(), k, u, out);
}

void scalarmult_with(X25519Backend b, X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    clamped_ladder(detail::x25519_dispatch.ops_of(b), k, u, out);
}

Status dh(X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    scalarmult(k, u, out);
    static constexpr std::uint8_t kAllZero[32] = {};
    std::uint8_t zero = ct::ct_eq(out, kAllZero);
    ct::declassify(&zero, sizeof zero);  // the verdict is the caller's to know
    if (zero == 1) return invalid_parameter("X25519 gave the all-zero value (a low-order public key)");
    return Ok{};
}

void scalarmult_base(X25519Scalar k, X25519Out out) noexcept {
    SecretArray<32> clamped;
    detail::clamp_scalar(k, clamped.span());
    detail::base_comb(clamped.span(), out);
    wipe_stack_below<kLadderStackSpill>();
}

Status generate(std::span<std::uint8_t, 32> private_key, std::span<std::uint8_t, 32> public_key) noexcept {
    Status st = os_random(private_key);
    if (!st.ok()) return st;
    scalarmult_base(private_key, public_key);
    return Ok{};
}

}  // namespace korvix::x25519
