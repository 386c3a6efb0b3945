// X25519: clamping, the all-zero check, key generation and the choice of the
// ladder backend.
#include "x25519/x25519.hpp"

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "rng.hpp"
#include "x25519/x25519_backends.hpp"
#include "x25519/x25519_base_comb.hpp"

namespace korvix {

namespace x25519_detail {

constexpr Backend<X25519Ops, X25519Backend> kX25519Backends[] = {
#if defined(__x86_64__)
    {X25519Backend::Ifma, "ifma", [](const CpuFeatures& f) noexcept { return f.avx512ifma; }, &kX25519Ifma},
#endif
    {X25519Backend::Portable, "portable", kAnyCpu, &kX25519Portable},
};

constinit Dispatch<X25519Ops, X25519Backend> x25519_dispatch{"x25519", kX25519Backends};

}  // namespace x25519_detail

namespace {

using x25519_detail::X25519Ops;

// The ladders and the comb keep points and their sums in registers that spill
// to their frames (up to about 2.5 KiB deep with the inversion, -fstack-usage);
// wiped after each use.
constexpr std::size_t kLadderStackSpill = 4096;

void scalarmult(const X25519Ops& ops, X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    SecretArray<32> clamped;
    x25519_detail::clamp_scalar(k, clamped.span());
    ops.ladder(clamped.span(), u, out);
    wipe_stack_below<kLadderStackSpill>();
}

}  // namespace

bool x25519_backend_available(X25519Backend b) noexcept { return x25519_detail::x25519_dispatch.available(b); }

void x25519_scalarmult(X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    scalarmult(x25519_detail::x25519_dispatch.ops(), k, u, out);
}

void x25519_scalarmult_with(X25519Backend b, X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    scalarmult(x25519_detail::x25519_dispatch.ops_of(b), k, u, out);
}

Status x25519(X25519Scalar k, X25519Point u, X25519Out out) noexcept {
    x25519_scalarmult(k, u, out);
    static constexpr std::uint8_t kAllZero[32] = {};
    std::uint8_t zero = ct::ct_eq(out, kAllZero);
    ct::declassify(&zero, sizeof zero);  // the verdict is the caller's to know
    if (zero == 1) return invalid_parameter("X25519 gave the all-zero value (a low-order public key)");
    return Ok{};
}

void x25519_base(X25519Scalar k, X25519Out out) noexcept {
    SecretArray<32> clamped;
    x25519_detail::clamp_scalar(k, clamped.span());
    x25519_detail::base_comb(clamped.span(), out);
    wipe_stack_below<kLadderStackSpill>();
}

Status x25519_generate(std::span<std::uint8_t, 32> private_key, std::span<std::uint8_t, 32> public_key) noexcept {
    Status st = os_random(private_key);
    if (!st.ok()) return st;
    x25519_base(private_key, public_key);
    return Ok{};
}

}  // namespace korvix
