// The differential check every AEAD's backends share: each backend seals and
// opens the same case, separately or in place, and refuses the same tampered
// and forged inputs with only zeros in the output; the portable backend's
// outcome is checked against the reference sealing.
//
// A case is read from the fuzzer's bytes as
//   key (32), nonce (12), forged tag (16), AAD length (1), byte position (2),
//   XOR mask (1), mode (1: odd works in place), AAD, plaintext (the rest)
// and a key shorter than 32 bytes (AES-128) is the first bytes of that key.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "differential.hpp"
#include "fixtures.hpp"

namespace korvix::fuzz {

struct AeadCase {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
    std::array<std::uint8_t, 16> forged_tag;
    Bytes aad;
    Bytes plaintext;
    bool in_place;
    // Nonce || AAD || ciphertext || tag of the reference sealing with one
    // byte changed (unless the position fell outside).
    std::vector<std::uint8_t> tampered_all;
    std::uint16_t pos;
    std::uint8_t mask;
};

inline AeadCase read_aead_case(Bytes data) {
    Input in(data);
    AeadCase c{in.fixed<32>(), in.fixed<12>(), in.fixed<16>(), {}, {}, false, {}, 0, 0};
    const std::uint8_t aad_len = in.u8();
    c.pos = in.u16();
    c.mask = in.u8();
    c.in_place = in.flag();
    c.aad = in.take(aad_len);
    c.plaintext = in.rest();
    return c;
}

// Sealed with `g`: ciphertext || tag.
template <class Aead>
std::vector<std::uint8_t> aead_seal(const Aead& g, std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes pt,
                                    bool in_place, bool* ok) {
    std::vector<std::uint8_t> out(pt.size() + 16);
    const std::span<std::uint8_t> body = std::span(out).first(pt.size());
    std::copy(pt.begin(), pt.end(), out.begin());
    *ok = g.seal(nonce, aad, in_place ? Bytes(body) : pt, body, std::span(out).template last<16>());
    return out;
}

// Opens ciphertext || tag with `g` into a buffer pre-filled with 0xA5.
template <class Aead>
std::vector<std::uint8_t> aead_open(const Aead& g, std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes sealed,
                                    bool in_place, bool* ok) {
    const std::size_t n = sealed.size() - 16;
    std::vector<std::uint8_t> out(n, 0xA5);
    if (in_place) std::copy(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    *ok = g.open(nonce, aad, in_place ? Bytes(out) : sealed.first(n), sealed.template last<16>(), out);
    return out;
}

// Runs the case on every available backend of Aead (keyed with the first
// KeyBytes bytes of the case's key) and checks the outcome.
template <class Aead, std::size_t KeyBytes, class Backend, class Available>
void check_aead_backends(const AeadCase& c, std::span<const Backend> backends, Available available) {
    const std::span<const std::uint8_t, KeyBytes> key(c.key.data(), KeyBytes);
    // The reference sealing, then one byte of nonce || AAD || ciphertext || tag changed.
    const Aead reference(key, backends.front());  // the portable backend
    bool ok = false;
    const auto sealed = aead_seal(reference, c.nonce, c.aad, c.plaintext, false, &ok);
    KORVIX_FUZZ_CHECK(ok);
    std::vector<std::uint8_t> all(c.nonce.begin(), c.nonce.end());
    all.insert(all.end(), c.aad.begin(), c.aad.end());
    all.insert(all.end(), sealed.begin(), sealed.end());
    const bool tampered = flip(all, c.pos, c.mask);
    const std::span<const std::uint8_t, 12> t_nonce(all.data(), 12);
    const Bytes t_aad = Bytes(all).subspan(12, c.aad.size()), t_sealed = Bytes(all).subspan(12 + c.aad.size());
    std::vector<std::uint8_t> forged(c.plaintext.begin(), c.plaintext.end());
    forged.insert(forged.end(), c.forged_tag.begin(), c.forged_tag.end());

    // Seal, open the sealed text, a tampered copy, and the plaintext read as a
    // ciphertext with the forged tag.
    const auto run = [&](Backend b) {
        const Aead g(key, b);
        Outcome o;
        bool v = false;
        const auto s = aead_seal(g, c.nonce, c.aad, c.plaintext, c.in_place, &v);
        o.add(v);
        o.add(s);
        o.add(aead_open(g, c.nonce, c.aad, s, c.in_place, &v));
        o.add(v);
        o.add(aead_open(g, t_nonce, t_aad, t_sealed, c.in_place, &v));
        o.add(v);
        o.add(aead_open(g, c.nonce, c.aad, forged, c.in_place, &v));
        o.add(v);
        return o;
    };
    Outcome o;
    check_backends_agree<Backend>(backends, available, run, &o);
    // The reference outcome itself: seal ok, sealed (as sealed separately above),
    // open ok, opened, tampered ok, tampered output, forged ok, forged output.
    const std::size_t n = c.plaintext.size();
    KORVIX_FUZZ_CHECK(o.verdicts.size() == 4 && o.bytes.size() == 4 * n + 16);
    const Bytes bytes = o.bytes;
    const std::uint8_t* v = o.verdicts.data();
    KORVIX_FUZZ_CHECK(v[0] != 0 && equal(bytes.first(n + 16), sealed));
    KORVIX_FUZZ_CHECK(v[1] != 0 && equal(bytes.subspan(n + 16, n), c.plaintext));
    KORVIX_FUZZ_CHECK((v[2] != 0) == !tampered);
    KORVIX_FUZZ_CHECK(!tampered || all_zero(bytes.subspan(2 * n + 16, n)));
    KORVIX_FUZZ_CHECK(v[3] != 0 || all_zero(bytes.subspan(3 * n + 16, n)));
}

}  // namespace korvix::fuzz
