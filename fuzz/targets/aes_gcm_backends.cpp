// AES-256-GCM (SP 800-38D): every backend this CPU has (portable, AES-NI,
// VAES-512, Armv8) must seal and open alike, separately or in place, and refuse the
// same tampered and forged inputs with only zeros in the output.
//   key (32), nonce (12), forged tag (16), AAD length (1), byte position (2),
//   XOR mask (1), mode (1: odd works in place), AAD, plaintext (the rest)
#include <array>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "differential.hpp"
#include "fixtures.hpp"

namespace {

using korvix::aead::Aes256Gcm;
using korvix::aead::GcmBackend;
using korvix::fuzz::Bytes;
using korvix::fuzz::Outcome;

constexpr std::array<GcmBackend, 4> kBackends = {GcmBackend::Portable, GcmBackend::AesNi, GcmBackend::Vaes512,
                                                  GcmBackend::ArmV8};

struct Case {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
    std::array<std::uint8_t, 16> forged_tag;
    Bytes aad;
    Bytes plaintext;
    bool in_place;
};

// Sealed with `g`: ciphertext || tag.
std::vector<std::uint8_t> seal(const Aes256Gcm& g, std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes pt,
                               bool in_place, bool* ok) {
    std::vector<std::uint8_t> out(pt.size() + 16);
    const std::span<std::uint8_t> body = std::span(out).first(pt.size());
    std::copy(pt.begin(), pt.end(), out.begin());
    *ok = g.seal(nonce, aad, in_place ? Bytes(body) : pt, body, std::span(out).last<16>());
    return out;
}

// Opens ciphertext || tag with `g` into a buffer pre-filled with 0xA5.
std::vector<std::uint8_t> open(const Aes256Gcm& g, std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes sealed,
                               bool in_place, bool* ok) {
    const std::size_t n = sealed.size() - 16;
    std::vector<std::uint8_t> out(n, 0xA5);
    if (in_place) std::copy(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    *ok = g.open(nonce, aad, in_place ? Bytes(out) : sealed.first(n), sealed.last<16>(), out);
    return out;
}

// Seals the case, then opens: the sealed text, a tampered copy of nonce,
// AAD, ciphertext or tag, and the plaintext read as a ciphertext with the
// forged tag.
struct Tampered {
    std::span<const std::uint8_t, 12> nonce;
    Bytes aad;
    Bytes sealed;
};

Outcome run(GcmBackend b, const Case& c, const Tampered& t) {
    const Aes256Gcm g(c.key, b);
    Outcome o;
    std::vector<std::uint8_t> forged(c.plaintext.begin(), c.plaintext.end());
    forged.insert(forged.end(), c.forged_tag.begin(), c.forged_tag.end());
    bool ok = false;
    const auto sealed = seal(g, c.nonce, c.aad, c.plaintext, c.in_place, &ok);
    o.add(ok);
    o.add(sealed);
    o.add(open(g, c.nonce, c.aad, sealed, c.in_place, &ok));
    o.add(ok);
    o.add(open(g, t.nonce, t.aad, t.sealed, c.in_place, &ok));
    o.add(ok);
    o.add(open(g, c.nonce, c.aad, forged, c.in_place, &ok));
    o.add(ok);
    return o;
}

}  // namespace

// The widest backend works in steps of 256 bytes: 1280 bytes reach several
// full steps and every tail while keeping each run short.
KORVIX_FUZZ_TARGET(aes_gcm_backends, 1280) {
    korvix::fuzz::Input in(data);
    Case c{in.fixed<32>(), in.fixed<12>(), in.fixed<16>(), {}, {}, false};
    const std::uint8_t aad_len = in.u8();
    const std::uint16_t pos = in.u16();
    const std::uint8_t mask = in.u8();
    c.in_place = in.flag();
    c.aad = in.take(aad_len);
    c.plaintext = in.rest();

    // The reference sealing, then one byte of nonce || AAD || ciphertext || tag changed.
    const Aes256Gcm reference(c.key, GcmBackend::Portable);
    bool ok = false;
    const auto sealed = seal(reference, c.nonce, c.aad, c.plaintext, false, &ok);
    KORVIX_FUZZ_CHECK(ok);
    std::vector<std::uint8_t> all(c.nonce.begin(), c.nonce.end());
    all.insert(all.end(), c.aad.begin(), c.aad.end());
    all.insert(all.end(), sealed.begin(), sealed.end());
    const bool tampered = korvix::fuzz::flip(all, pos, mask);
    const Tampered t{std::span<const std::uint8_t, 12>(all.data(), 12), Bytes(all).subspan(12, c.aad.size()),
                     Bytes(all).subspan(12 + c.aad.size())};

    Outcome o;
    korvix::fuzz::check_backends_agree<GcmBackend>(
        kBackends, korvix::aead::backend_available,
        [&](GcmBackend b) { return run(b, c, t); }, &o);
    // The reference outcome itself: seal ok, sealed (as sealed separately above),
    // open ok, opened, tampered ok, tampered output, forged ok, forged output.
    const std::size_t n = c.plaintext.size();
    KORVIX_FUZZ_CHECK(o.verdicts.size() == 4 && o.bytes.size() == 4 * n + 16);
    const Bytes bytes = o.bytes;
    const std::uint8_t* v = o.verdicts.data();
    KORVIX_FUZZ_CHECK(v[0] != 0 && korvix::fuzz::equal(bytes.first(n + 16), sealed));
    KORVIX_FUZZ_CHECK(v[1] != 0 && korvix::fuzz::equal(bytes.subspan(n + 16, n), c.plaintext));
    KORVIX_FUZZ_CHECK((v[2] != 0) == !tampered);
    KORVIX_FUZZ_CHECK(!tampered || korvix::fuzz::all_zero(bytes.subspan(2 * n + 16, n)));
    KORVIX_FUZZ_CHECK(v[3] != 0 || korvix::fuzz::all_zero(bytes.subspan(3 * n + 16, n)));
}
