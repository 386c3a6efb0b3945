// Transit Package decryption under a fixed key pair. The first byte picks the
// level (value mod 3) and the mode (value / 3, even or odd):
//   raw     the rest is the package
//   sealed  m (32), nonce (12), byte position (2), XOR mask (1), plaintext:
//           a package is built here from ML-KEM encapsulation with that m
//           and AES-256-GCM, then damaged at that position (mask 0: intact)
// Every verdict and plaintext must match a model of the layout
//   capsule || nonce (12) || tag (16) || ciphertext
// (decapsulate, then open with AES-256-GCM); an intact package must open to
// its plaintext, a damaged one must be refused, and a refusal leaves only
// zeros in the output. transit::decrypt_copying (for packages in mutable
// memory) must give the same verdict and the same bytes.
#include <vector>

#include "aead/aes_gcm.hpp"
#include "fixtures.hpp"
#include "transit/transit.hpp"

namespace {

using korvix::ErrorKind;
using korvix::SecurityLevel;
using korvix::aead::Aes256Gcm;
using korvix::fuzz::Bytes;

struct Expected {
    bool ok;
    std::vector<std::uint8_t> plaintext;
};

// Precondition: the package holds at least capsule + 28 bytes.
Expected model_open(Bytes package, SecurityLevel level) {
    const std::size_t c = korvix::capsule_size(level);
    std::array<std::uint8_t, 32> key;
    Expected e{false, std::vector<std::uint8_t>(package.size() - c - 28)};
    if (!korvix::decaps(package.first(c), korvix::fuzz::fixed_key_pair(level).secret_key, level, key)) return e;
    const Aes256Gcm cipher(key);
    e.ok = cipher.open(package.subspan(c).first<12>(), {}, package.subspan(c + 28), package.subspan(c + 12).first<16>(),
                       e.plaintext);
    return e;
}

// `intact`: nullptr for a package from the input, else whether the package
// built here is undamaged, with its plaintext.
void check_package(Bytes package, SecurityLevel level, const bool* intact, Bytes plaintext) {
    const auto& secret_key = korvix::fuzz::fixed_key_pair(level).secret_key;
    const auto size = korvix::transit::plaintext_size(package.size(), level);
    if (package.size() < korvix::capsule_size(level) + 28) {
        KORVIX_FUZZ_CHECK(!size && size.error().kind == ErrorKind::InvalidParameter);
        std::uint8_t none[1];
        const auto s = korvix::transit::decrypt(package, secret_key, level, std::span<std::uint8_t>(none, 0));
        KORVIX_FUZZ_CHECK(!s && s.error().kind == ErrorKind::InvalidParameter);
        return;
    }
    KORVIX_FUZZ_CHECK(size && size.value() == package.size() - korvix::capsule_size(level) - 28);
    std::vector<std::uint8_t> out(size.value(), 0xA5);
    const auto s = korvix::transit::decrypt(package, secret_key, level, out);
    std::vector<std::uint8_t> copied(size.value(), 0x5A);
    const auto s_copied = korvix::transit::decrypt_copying(package, secret_key, level, copied);
    KORVIX_FUZZ_CHECK(s_copied.ok() == s.ok() && copied == out);
    const Expected want = model_open(package, level);
    KORVIX_FUZZ_CHECK(s.ok() == want.ok);
    if (intact != nullptr) KORVIX_FUZZ_CHECK(s.ok() == *intact);
    if (!s) {
        KORVIX_FUZZ_CHECK(s.error().kind == ErrorKind::Decryption);
        KORVIX_FUZZ_CHECK(korvix::fuzz::all_zero(out));
        return;
    }
    KORVIX_FUZZ_CHECK(out == want.plaintext);
    if (intact != nullptr) KORVIX_FUZZ_CHECK(korvix::fuzz::equal(out, plaintext));
}

void check_sealed(korvix::fuzz::Input& in, SecurityLevel level) {
    const auto m = in.fixed<32>();
    const auto nonce = in.fixed<12>();
    const std::uint16_t pos = in.u16();
    const std::uint8_t mask = in.u8();
    const Bytes plaintext = in.rest();

    const std::size_t c = korvix::capsule_size(level);
    std::vector<std::uint8_t> package(korvix::transit::package_size(level, plaintext.size()));
    std::array<std::uint8_t, 32> key;
    const auto s = korvix::encaps_deterministic(korvix::fuzz::fixed_key_pair(level).public_key, m, level, key,
                                                std::span(package).first(c));
    KORVIX_FUZZ_CHECK(s.ok());
    std::copy(nonce.begin(), nonce.end(), package.begin() + static_cast<std::ptrdiff_t>(c));
    const Aes256Gcm cipher(key);
    KORVIX_FUZZ_CHECK(cipher.seal(nonce, {}, plaintext, std::span(package).subspan(c + 28),
                                  std::span(package).subspan(c + 12).first<16>()));
    const bool intact = !korvix::fuzz::flip(package, pos, mask);
    check_package(package, level, &intact, plaintext);
}

}  // namespace

// The largest capsule is 1568 bytes; 28 more for nonce and tag, the rest payload.
KORVIX_FUZZ_TARGET(transit, 2048) {
    korvix::fuzz::Input in(data);
    const std::uint8_t select = in.u8();
    const SecurityLevel level = korvix::fuzz::level_from_byte(select);
    if ((select / 3) % 2 == 0) {
        check_package(in.rest(), level, nullptr, {});
    } else {
        check_sealed(in, level);
    }
}
