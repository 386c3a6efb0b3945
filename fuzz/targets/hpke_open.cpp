// The HPKE open path (RFC 9180 SetupR + ContextR.Open) under a recipient key
// pair derived from a fixed ikm. The first three bytes pick the KEM (mod 5),
// the KDF (mod 3) and the AEAD (mod 3: AES-128-GCM, AES-256-GCM,
// ChaCha20-Poly1305); the fourth the mode (even: raw, odd: sealed):
//   raw     the rest is enc || ciphertext, opened with an empty info and AAD
//   sealed  ephemeral input (64), byte position (2), XOR mask (1), AAD length
//           (1), AAD, plaintext: a message is sealed here (SetupS with that
//           ephemeral input) and enc || ciphertext damaged at that position
//           (mask 0: intact)
// An intact message must open to its plaintext; a damaged one must be
// refused (a changed enc sets up another context: implicit rejection, or a
// low-order X25519 key), the refusal leaving zeros and the sequence number
// where it was, so that the intact message still opens afterwards. Any
// refusal is a Decryption or Decapsulation error, never another kind.
#include <array>
#include <vector>

#include "fixtures.hpp"
#include "hpke/hpke.hpp"

namespace {

using korvix::ErrorKind;
using korvix::fuzz::Bytes;
namespace hpke = korvix::hpke;

constexpr hpke::KemId kKems[] = {hpke::KemId::X25519, hpke::KemId::MlKem512, hpke::KemId::MlKem768,
                                 hpke::KemId::MlKem1024, hpke::KemId::XWing};
constexpr hpke::KdfId kKdfs[] = {hpke::KdfId::HkdfSha256, hpke::KdfId::Shake128, hpke::KdfId::Shake256};
constexpr hpke::AeadId kAeads[] = {hpke::AeadId::Aes128Gcm, hpke::AeadId::Aes256Gcm, hpke::AeadId::ChaCha20Poly1305};

struct KeyPair {
    std::vector<std::uint8_t> sk, pk;
};

// DeriveKeyPair("korvix fuzz hpke") for each KEM, made once.
const KeyPair& recipient(std::size_t kem_index) {
    static const std::array<KeyPair, 5> pairs = [] {
        std::array<KeyPair, 5> out;
        const Bytes ikm = korvix::fuzz::as_bytes("korvix fuzz hpke");
        for (std::size_t i = 0; i < 5; ++i) {
            out[i].sk.resize(hpke::private_key_size(kKems[i]));
            out[i].pk.resize(hpke::public_key_size(kKems[i]));
            (void)hpke::derive_key_pair(kKems[i], ikm, out[i].sk, out[i].pk);
        }
        return out;
    }();
    return pairs[kem_index];
}

bool refusal_kind(const korvix::Error& e) {
    return e.kind == ErrorKind::Decryption || e.kind == ErrorKind::Decapsulation;
}

// SetupR then Open of message = enc || ct: any enc of the right size sets up
// a context except a low-order X25519 key; a refused open leaves only zeros.
void open_raw(const hpke::Suite& suite, const KeyPair& keys, Bytes message) {
    const std::size_t nenc = hpke::enc_size(suite.kem);
    if (message.size() < nenc) return;
    hpke::Context ctx;
    const auto st = hpke::setup_recipient(suite, message.first(nenc), keys.sk, {}, {}, ctx);
    if (!st) {
        KORVIX_FUZZ_CHECK(suite.kem == hpke::KemId::X25519 && st.error().kind == ErrorKind::Decapsulation);
        return;
    }
    const Bytes ct = message.subspan(nenc);
    std::vector<std::uint8_t> out(ct.size() < hpke::kTagSize ? 0 : ct.size() - hpke::kTagSize, 0xA5);
    const auto opened = ctx.open({}, ct, out);
    if (!opened) {
        KORVIX_FUZZ_CHECK(refusal_kind(opened.error()));
        KORVIX_FUZZ_CHECK(korvix::fuzz::all_zero(out));
    }
}

}  // namespace

KORVIX_FUZZ_TARGET(hpke_open, 4096) {
    korvix::fuzz::Input in(data);
    const std::size_t kem_index = in.u8() % 5;
    const hpke::Suite suite{kKems[kem_index], kKdfs[in.u8() % 3], kAeads[in.u8() % 3]};
    const KeyPair& keys = recipient(kem_index);
    const std::size_t nenc = hpke::enc_size(suite.kem);
    if (!in.flag()) {
        open_raw(suite, keys, in.rest());
        return;
    }
    const auto ephemeral_full = in.fixed<64>();
    const std::size_t eph_size = hpke::ephemeral_size(suite.kem);
    const Bytes ephemeral = Bytes(ephemeral_full).first(eph_size == 0 ? 32 : eph_size);
    const std::uint16_t pos = in.u16();
    const std::uint8_t mask = in.u8();
    const Bytes aad = in.take(in.u8());
    const Bytes plaintext = in.rest();

    std::vector<std::uint8_t> message(nenc + plaintext.size() + hpke::kTagSize);
    hpke::Context sender;
    const auto s = hpke::setup_sender(suite, keys.pk, {}, {}, ephemeral, std::span(message).first(nenc), sender);
    KORVIX_FUZZ_CHECK(s.ok());  // the recipient's key is not of low order
    KORVIX_FUZZ_CHECK(sender.seal(aad, plaintext, std::span(message).subspan(nenc)).ok());
    const std::vector<std::uint8_t> intact = message;
    const bool damaged = korvix::fuzz::flip(message, pos, mask);

    hpke::Context ctx;
    const auto st = hpke::setup_recipient(suite, Bytes(message).first(nenc), keys.sk, {}, {}, ctx);
    if (!st) {
        KORVIX_FUZZ_CHECK(damaged && suite.kem == hpke::KemId::X25519 && st.error().kind == ErrorKind::Decapsulation);
        return;
    }
    std::vector<std::uint8_t> out(plaintext.size(), 0xA5);
    const auto opened = ctx.open(aad, Bytes(message).subspan(nenc), out);
    KORVIX_FUZZ_CHECK(opened.ok() == !damaged);
    if (!damaged) {
        KORVIX_FUZZ_CHECK(korvix::fuzz::equal(out, plaintext));
        return;
    }
    KORVIX_FUZZ_CHECK(opened.error().kind == ErrorKind::Decryption);
    KORVIX_FUZZ_CHECK(korvix::fuzz::all_zero(out));
    if (pos % message.size() >= nenc) {  // same context: the refusal did not advance it
        KORVIX_FUZZ_CHECK(ctx.open(aad, Bytes(intact).subspan(nenc), out).ok());
        KORVIX_FUZZ_CHECK(korvix::fuzz::equal(out, plaintext));
    }
}
