// X25519 (RFC 7748): every ladder backend this CPU has (portable, AVX-512
// IFMA, MULX/ADX) gives the same X25519(k, u) for any k and any 32-byte u
// (top bit set, u >= p, low order, the twist); the fixed-base comb gives the
// ladder's X25519(k, 9); two key pairs agree on their shared value; the
// checked call refuses exactly the all-zero results.
//   k (32), u (32), second scalar (32, optional: zeros when absent)
#include <array>

#include "differential.hpp"
#include "fixtures.hpp"
#include "x25519/x25519.hpp"

namespace {

using korvix::fuzz::Outcome;
using korvix::x25519::X25519Backend;
using Key = std::array<std::uint8_t, 32>;

constexpr std::array<X25519Backend, 3> kBackends = {X25519Backend::Portable, X25519Backend::Ifma, X25519Backend::Mulx};

Key ladder(X25519Backend b, const Key& k, const Key& u) {
    Key out{};
    korvix::x25519::scalarmult_with(b, k, u, out);
    return out;
}

Key base(const Key& k) {
    Key out{};
    korvix::x25519::scalarmult_base(k, out);
    return out;
}

void check_checked_call(const Key& k, const Key& u, const Key& expected) {
    Key out{};
    const korvix::Status st = korvix::x25519::dh(k, u, out);
    KORVIX_FUZZ_CHECK(st.ok() == !korvix::fuzz::all_zero(expected));
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(out, expected));
}

}  // namespace

KORVIX_FUZZ_TARGET(x25519_backends, 96) {
    korvix::fuzz::Input in(data);
    const Key k = in.fixed<32>(), u = in.fixed<32>(), k2 = in.fixed<32>();
    constexpr Key kNine = {9};

    Outcome o;
    korvix::fuzz::check_backends_agree<X25519Backend>(
        kBackends, korvix::x25519::backend_available,
        [&](X25519Backend b) {
            Outcome r;
            r.add(ladder(b, k, u));
            r.add(ladder(b, k, kNine));
            r.add(ladder(b, k2, base(k)));
            return r;
        },
        &o);
    const korvix::fuzz::Bytes shared_u = korvix::fuzz::Bytes(o.bytes).first(32);
    Key expected{};
    std::copy(shared_u.begin(), shared_u.end(), expected.begin());
    check_checked_call(k, u, expected);
    // The comb is the ladder on the base point, and Diffie-Hellman commutes.
    const Key public_k = base(k);
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(public_k, korvix::fuzz::Bytes(o.bytes).subspan(32, 32)));
    KORVIX_FUZZ_CHECK(korvix::fuzz::equal(ladder(X25519Backend::Portable, k, base(k2)),
                                          korvix::fuzz::Bytes(o.bytes).subspan(64, 32)));
}
