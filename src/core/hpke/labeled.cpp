// RFC 9180 section 4 labeled KDF calls; draft-ietf-hpke-pq's LabeledDerive.
#include "hpke/labeled.hpp"

#include <array>

#include "base/secure.hpp"
#include "keccak/keccak.hpp"

namespace korvix::hpke::detail {

namespace {

// Spelled out as characters because a string literal would bring a terminating zero, which is not
// part of the hashed version.
constexpr std::uint8_t kVersion[7] = {'H', 'P', 'K', 'E', '-', 'v', '1'};

Bytes text(std::string_view s) noexcept { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// At most this many pieces in any labeled call (the version, suite_id,
// lengths and label, and the caller's few pieces).
constexpr std::size_t kMaxParts = 12;

// Collects views, not bytes, so the pieces must outlive the HKDF call and view() must not outlive
// the Parts. Callers keep within kMaxParts: labeled_expand adds four pieces of its own, which
// leaves eight for info.
struct Parts {
    std::array<Bytes, kMaxParts> items{};
    std::size_t n = 0;
    void add(Bytes b) noexcept {
        if (!b.empty()) items[n++] = b;  // an empty piece adds nothing (and may be null)
    }
    void add(ByteParts ps) noexcept {
        for (Bytes b : ps) add(b);
    }
    ByteParts view() const noexcept { return ByteParts(items.data(), n); }
};

}  // namespace

void labeled_extract(Bytes suite_id, Bytes salt, std::string_view label, ByteParts ikm,
                     std::span<std::uint8_t, 32> prk) noexcept {
    Parts p;
    // The salt stays outside the labeled input and goes to HKDF unchanged.
    p.add(kVersion);
    p.add(suite_id);
    p.add(text(label));
    p.add(ikm);
    hkdf_sha256_extract(salt, p.view(), prk);
}

Status labeled_expand(Bytes suite_id, std::span<const std::uint8_t, 32> prk, std::string_view label, ByteParts info,
                      std::span<std::uint8_t> out) noexcept {
    // HKDF can produce at most 255 blocks of 32 bytes. The bound also keeps the length within the
    // two bytes encoded next.
    if (out.size() > kHkdfSha256MaxLength) return invalid_parameter("HPKE: HKDF-SHA256 output is at most 8160 bytes");
    // Big-endian, so L = 32 becomes 00 20. As L is part of the input, a shorter output is not a
    // prefix of a longer one.
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
    Parts p;
    p.add(length);
    p.add(kVersion);
    p.add(suite_id);
    p.add(text(label));
    p.add(info);
    return hkdf_sha256_expand(prk, p.view(), out);
}

Status labeled_derive(KdfId kdf, Bytes suite_id, ByteParts ikm, std::string_view label, ByteParts context,
                      std::span<std::uint8_t> out) noexcept {
    // Beyond this the two-byte length would wrap: 65536 would encode as 00 00, the same as L = 0.
    if (out.size() > 0xFFFF) return invalid_parameter("HPKE: SHAKE KDF output is at most 65535 bytes");
    const std::size_t rate = kdf == KdfId::Shake128 ? kShake128Rate : kShake256Rate;
    // The prefix marks where the label ends and the length begins; "DeriveKeyPair" has 13 bytes
    // and gives 00 0d.
    const std::uint8_t label_length[2] = {static_cast<std::uint8_t>(label.size() >> 8),
                                          static_cast<std::uint8_t>(label.size())};
    const std::uint8_t length[2] = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
    Wiped<KeccakState> s;
    // The ikm goes in first, ahead of the version and label, unlike in labeled_extract. The pieces
    // are absorbed straight into the sponge, so kMaxParts does not apply here. All input must be
    // in before finalize pads the state, and squeezing comes last.
    for (Bytes b : ikm) sponge_absorb(s.v, rate, b);
    sponge_absorb(s.v, rate, kVersion);
    sponge_absorb(s.v, rate, suite_id);
    sponge_absorb(s.v, rate, label_length);
    sponge_absorb(s.v, rate, text(label));
    sponge_absorb(s.v, rate, length);
    for (Bytes b : context) sponge_absorb(s.v, rate, b);
    sponge_finalize(s.v, rate, kShakeDomainByte);
    sponge_squeeze(s.v, rate, out);
    return Ok{};
}

}  // namespace korvix::hpke::detail
