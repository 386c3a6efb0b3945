// HPKE (RFC 9180 sections 5 and 6) over the KEMs of hpke/kem.cpp.
#include "hpke/hpke.hpp"
#include "base/bytes.hpp"

#include <cstring>

#include "hpke/kem.hpp"
#include "hpke/labeled.hpp"
#include "xwing/xwing.hpp"

namespace korvix::hpke {

using detail::Bytes;

namespace {

// Nk of an AEAD (0 for export-only).
std::size_t key_size(AeadId aead) noexcept {
    switch (aead) {
        case AeadId::Aes128Gcm: return 16;
        case AeadId::Aes256Gcm:
        case AeadId::ChaCha20Poly1305: return 32;
        case AeadId::ExportOnly: return 0;
    }
    return 0;
}

// Nh of a KDF.
std::size_t hash_size(KdfId kdf) noexcept { return kdf == KdfId::Shake256 ? 64 : 32; }

bool one_stage(KdfId kdf) noexcept { return kdf != KdfId::HkdfSha256; }

// suite_id = "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
std::array<std::uint8_t, 10> suite_id(const Suite& s) noexcept {
    const auto k = static_cast<std::uint16_t>(s.kem), f = static_cast<std::uint16_t>(s.kdf),
               a = static_cast<std::uint16_t>(s.aead);
    return {'H',
            'P',
            'K',
            'E',
            static_cast<std::uint8_t>(k >> 8),
            static_cast<std::uint8_t>(k),
            static_cast<std::uint8_t>(f >> 8),
            static_cast<std::uint8_t>(f),
            static_cast<std::uint8_t>(a >> 8),
            static_cast<std::uint8_t>(a)};
}

// I2OSP(len(x), 2); the caller has checked len(x) <= 65535.
std::array<std::uint8_t, 2> length_prefix(Bytes x) noexcept {
    return {static_cast<std::uint8_t>(x.size() >> 8), static_cast<std::uint8_t>(x.size())};
}

// VerifyPSKInputs (RFC 9180 section 5.1) and the mode the inputs select.
// Section 5.1.2 asks a PSK for at least 32 bytes of entropy: a shorter one
// cannot hold them, and would leave the psk modes open to offline guessing.
Result<Mode> choose_mode(const SetupInputs& in, bool auth) noexcept {
    const bool got_psk = !in.psk.empty(), got_psk_id = !in.psk_id.empty();
    if (got_psk != got_psk_id) return invalid_parameter("HPKE: give both psk and psk_id, or neither");
    if (got_psk && in.psk.size() < kMinPskSize) return invalid_parameter("HPKE: a psk is at least 32 bytes");
    if (got_psk) return auth ? Mode::AuthPsk : Mode::Psk;
    return auth ? Mode::Auth : Mode::Base;
}

Status check_auth(const Suite& s, Bytes key, std::size_t size) noexcept {
    if (key.empty()) return Ok{};
    if (s.kem != KemId::X25519) return invalid_parameter("HPKE: the auth modes need the X25519 KEM");
    if (key.size() != size) return invalid_parameter("HPKE: an X25519 key is 32 bytes");
    return Ok{};
}

}  // namespace

Result<Suite> suite_from_ids(std::uint32_t kem, std::uint32_t kdf, std::uint32_t aead) noexcept {
    switch (kem) {
        case 0x0020:
        case 0x0040:
        case 0x0041:
        case 0x0042:
        case 0x647a: break;
        default: return invalid_parameter("HPKE: unsupported KEM");
    }
    switch (kdf) {
        case 0x0001:
        case 0x0010:
        case 0x0011: break;
        default: return invalid_parameter("HPKE: unsupported KDF");
    }
    switch (aead) {
        case 0x0001:
        case 0x0002:
        case 0x0003:
        case 0xFFFF: break;
        default: return invalid_parameter("HPKE: unsupported AEAD");
    }
    return Suite{static_cast<KemId>(kem), static_cast<KdfId>(kdf), static_cast<AeadId>(aead)};
}

std::size_t enc_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::X25519: return 32;
        case KemId::MlKem512: return 768;
        case KemId::MlKem768: return 1088;
        case KemId::MlKem1024: return 1568;
        case KemId::XWing: return xwing::kCiphertextSize;
    }
    return 0;
}

std::size_t public_key_size(KemId kem) noexcept {
    switch (kem) {
        case KemId::X25519: return 32;
        case KemId::MlKem512: return 800;
        case KemId::MlKem768: return 1184;
        case KemId::MlKem1024: return 1568;
        case KemId::XWing: return xwing::kPublicKeySize;
    }
    return 0;
}

std::size_t private_key_size(KemId kem) noexcept { return detail::kem_is_mlkem(kem) ? 64 : 32; }

std::size_t ephemeral_size(KemId kem) noexcept {
    if (kem == KemId::X25519) return 0;
    return kem == KemId::XWing ? xwing::kEseedSize : 32;
}

Status generate_key_pair(KemId kem, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept {
    return detail::kem_generate(kem, sk, pk);
}

Status derive_key_pair(KemId kem, Bytes ikm, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept {
    detail::kem_derive(kem, ikm, sk, pk);
    return Ok{};
}

// ------------------------------------------------------------------ Context

Status Context::key_schedule(const Suite& suite, Mode mode, std::span<const std::uint8_t, 32> shared_secret,
                             const SetupInputs& in, bool sender) noexcept {
    suite_ = suite;
    sender_ = sender;
    seq_hi_ = 0;
    seq_lo_ = 0;
    const auto sid = suite_id(suite);
    const std::size_t nk = key_size(suite.aead), nn = suite.aead == AeadId::ExportOnly ? 0 : kNonceSize,
                      nh = hash_size(suite.kdf);
    const std::uint8_t mode_byte[1] = {static_cast<std::uint8_t>(mode)};
    SecretArray<32 + kNonceSize + 64> secret;  // key || base_nonce || exporter_secret
    auto key = secret.span().first(nk);
    auto nonce = secret.span().subspan(nk, nn);
    auto exporter = secret.span().subspan(nk + nn, nh);
    if (one_stage(suite.kdf)) {
        // secrets = lengthPrefixed(psk) || lengthPrefixed(shared_secret);
        // context = mode || lengthPrefixed(psk_id) || lengthPrefixed(info);
        // key || base_nonce || exporter_secret = LabeledDerive(secrets, "secret", context, Nk + Nn + Nh).
        if (in.psk.size() > 0xFFFF || in.psk_id.size() > 0xFFFF || in.info.size() > 0xFFFF) {
            return invalid_parameter("HPKE: info, psk and psk_id are at most 65535 bytes with a SHAKE KDF");
        }
        const auto psk_len = length_prefix(in.psk), ss_len = length_prefix(shared_secret),
                   id_len = length_prefix(in.psk_id), info_len = length_prefix(in.info);
        const Bytes secrets[] = {psk_len, in.psk, ss_len, shared_secret};
        const Bytes context[] = {mode_byte, id_len, in.psk_id, info_len, in.info};
        const Status st =
            detail::labeled_derive(suite.kdf, sid, secrets, "secret", context, secret.span().first(nk + nn + nh));
        if (!st.ok()) return st;
    } else {
        // RFC 9180 section 5.1, two-stage.
        std::uint8_t hashes[1 + 32 + 32];
        hashes[0] = mode_byte[0];
        const Bytes id_parts[] = {in.psk_id}, info_parts[] = {in.info}, psk_parts[] = {in.psk};
        detail::labeled_extract(sid, {}, "psk_id_hash", id_parts, std::span<std::uint8_t, 32>(hashes + 1, 32));
        detail::labeled_extract(sid, {}, "info_hash", info_parts, std::span<std::uint8_t, 32>(hashes + 33, 32));
        const Bytes context[] = {hashes};
        SecretArray<32> prk;
        detail::labeled_extract(sid, shared_secret, "secret", psk_parts, prk.span());
        if (nk != 0) {
            (void)detail::labeled_expand(sid, prk.span(), "key", context, key);
            (void)detail::labeled_expand(sid, prk.span(), "base_nonce", context, nonce);
        }
        (void)detail::labeled_expand(sid, prk.span(), "exp", context, exporter);
    }
    copy_bytes(exporter_secret_.span(), exporter.first(nh));
    copy_bytes(base_nonce_, nonce.first(nn));
    switch (suite.aead) {
        case AeadId::Aes128Gcm: aes128_.emplace(key.first<16>()); break;
        case AeadId::Aes256Gcm: aes256_.emplace(key.first<32>()); break;
        case AeadId::ChaCha20Poly1305: chacha_.emplace(key.first<32>()); break;
        case AeadId::ExportOnly: break;
    }
    return Ok{};
}

bool Context::message_limit_reached() const noexcept {
    // RFC 9180 section 5.2: no message once seq = 2^(8 Nn) - 1 = 2^96 - 1.
    return seq_hi_ == 0xFFFFFFFFu && seq_lo_ == ~std::uint64_t{0};
}

void Context::increment() noexcept {
    if (++seq_lo_ == 0) ++seq_hi_;
}

// ComputeNonce: base_nonce XOR I2OSP(seq, Nn).
void Context::nonce(std::span<std::uint8_t, kNonceSize> out) const noexcept {
    std::uint8_t seq[kNonceSize];
    for (int i = 0; i < 4; ++i) seq[i] = static_cast<std::uint8_t>(seq_hi_ >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) seq[4 + i] = static_cast<std::uint8_t>(seq_lo_ >> (56 - 8 * i));
    for (std::size_t i = 0; i < kNonceSize; ++i) out[i] = base_nonce_[i] ^ seq[i];
}

Status Context::seal(Bytes aad, Bytes pt, std::span<std::uint8_t> out) noexcept {
    if (suite_.aead == AeadId::ExportOnly) return invalid_parameter("HPKE: an export-only context cannot seal");
    if (!sender_) return invalid_parameter("HPKE: a recipient's context cannot seal");
    if (message_limit_reached()) return invalid_parameter("HPKE: the context's message limit is reached");
    std::array<std::uint8_t, kNonceSize> n;
    nonce(n);
    const std::size_t len = pt.size();
    const auto body = out.first(len);
    const auto tag = out.subspan(len).first<kTagSize>();
    bool ok = false;
    if (aes128_) ok = aes128_->seal(n, aad, pt, body, tag);
    if (aes256_) ok = aes256_->seal(n, aad, pt, body, tag);
    if (chacha_) ok = chacha_->seal(n, aad, pt, body, tag);
    if (!ok) return invalid_parameter("HPKE: the plaintext is too long for the AEAD");
    increment();
    return Ok{};
}

Status Context::open(Bytes aad, Bytes ct, std::span<std::uint8_t> out) noexcept {
    if (suite_.aead == AeadId::ExportOnly) return invalid_parameter("HPKE: an export-only context cannot open");
    if (sender_) return invalid_parameter("HPKE: a sender's context cannot open");
    if (message_limit_reached()) return invalid_parameter("HPKE: the context's message limit is reached");
    if (ct.size() < kTagSize) return decryption_error("HPKE: the ciphertext is shorter than a tag");
    std::array<std::uint8_t, kNonceSize> n;
    nonce(n);
    const std::size_t len = ct.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    std::memcpy(tag.data(), ct.data() + len, kTagSize);
    bool ok = false;
    if (aes128_) ok = aes128_->open(n, aad, ct.first(len), tag, out);
    if (aes256_) ok = aes256_->open(n, aad, ct.first(len), tag, out);
    if (chacha_) ok = chacha_->open(n, aad, ct.first(len), tag, out);
    if (!ok) return decryption_error("HPKE: the ciphertext failed authentication");
    increment();
    return Ok{};
}

Status Context::export_secret(Bytes exporter_context, std::span<std::uint8_t> out) const noexcept {
    const auto sid = suite_id(suite_);
    const Bytes context[] = {exporter_context};
    const std::size_t nh = hash_size(suite_.kdf);
    if (one_stage(suite_.kdf)) {
        const Bytes secret[] = {exporter_secret_.span().first(nh)};
        return detail::labeled_derive(suite_.kdf, sid, secret, "sec", context, out);
    }
    return detail::labeled_expand(sid, exporter_secret_.span().first<32>(), "sec", context, out);
}

// ------------------------------------------------------------------- Setup

Status setup_sender(const Suite& suite, Bytes pk_r, const SetupInputs& in, Bytes sender_sk, Bytes ephemeral,
                    std::span<std::uint8_t> enc_out, Context& ctx) noexcept {
    if (pk_r.size() != public_key_size(suite.kem)) {
        return invalid_parameter("HPKE: the public key has the wrong size for this KEM");
    }
    const Status auth = check_auth(suite, sender_sk, 32);
    if (!auth.ok()) return auth;
    const std::size_t eph = ephemeral_size(suite.kem);
    if (!ephemeral.empty() && eph != 0 && ephemeral.size() != eph) {
        return invalid_parameter("HPKE: the fixed ephemeral input has the wrong size for this KEM");
    }
    const Result<Mode> mode = choose_mode(in, !sender_sk.empty());
    if (!mode.ok()) return mode.error();
    SecretArray<32> shared_secret;
    const Status st = detail::kem_encap(suite.kem, pk_r, sender_sk, ephemeral, enc_out, shared_secret.span());
    if (!st.ok()) return st;
    return ctx.key_schedule(suite, mode.value(), shared_secret.span(), in, true);
}

Status setup_recipient(const Suite& suite, Bytes enc, Bytes sk_r, const SetupInputs& in, Bytes sender_pk,
                       Context& ctx) noexcept {
    if (sk_r.size() != private_key_size(suite.kem)) {
        return invalid_parameter("HPKE: the private key has the wrong size for this KEM");
    }
    if (enc.size() != enc_size(suite.kem)) {
        return Error{ErrorKind::Decapsulation, "HPKE: the encapsulated key has the wrong size for this KEM"};
    }
    const Status auth = check_auth(suite, sender_pk, 32);
    if (!auth.ok()) return auth;
    const Result<Mode> mode = choose_mode(in, !sender_pk.empty());
    if (!mode.ok()) return mode.error();
    SecretArray<32> shared_secret;
    const Status st = detail::kem_decap(suite.kem, enc, sk_r, sender_pk, shared_secret.span());
    if (!st.ok()) return st;
    return ctx.key_schedule(suite, mode.value(), shared_secret.span(), in, false);
}

}  // namespace korvix::hpke
