// HPKE KEMs: DHKEM(X25519, HKDF-SHA256) (RFC 9180 section 4.1), ML-KEM and
// MLKEM768-X25519 (draft-ietf-hpke-pq sections 3 and 4).
#include "hpke/kem.hpp"

#include <cstring>

#include "hpke/labeled.hpp"
#include "mlkem/kem.hpp"
#include "mlkem/params.hpp"
#include "rng.hpp"
#include "x25519/x25519.hpp"
#include "xwing/xwing.hpp"

namespace korvix::hpke::detail {

namespace {

// Meant for the three ML-KEM ids only. ML-KEM-768 has no case of its own and comes out of the
// default, as would any other id, so callers branch off X25519 and X-Wing before they get here.
SecurityLevel level_of(KemId kem) noexcept {
    switch (kem) {
        case KemId::MlKem512: return SecurityLevel::MlKem512;
        case KemId::MlKem1024: return SecurityLevel::MlKem1024;
        default: return SecurityLevel::MlKem768;
    }
}

bool is_mlkem(KemId kem) noexcept {
    return kem == KemId::MlKem512 || kem == KemId::MlKem768 || kem == KemId::MlKem1024;
}

// suite_id of the KEM's own labeled calls: "KEM" || I2OSP(kem_id, 2).
std::array<std::uint8_t, 5> kem_suite_id(KemId kem) noexcept {
    // The id goes in big-endian: X-Wing's 0x647a gives 'K' 'E' 'M' 0x64 0x7a.
    const auto id = static_cast<std::uint16_t>(kem);
    return {'K', 'E', 'M', static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// ----------------------------------------------------------- DHKEM(X25519)

// DeriveKeyPair (RFC 9180 section 7.1.3): dkp_prk = LabeledExtract("", "dkp_prk", ikm);
// sk = LabeledExpand(dkp_prk, "sk", "", 32) (X25519 needs no rejection loop).
void x25519_derive(Bytes ikm, std::span<std::uint8_t, 32> sk, std::span<std::uint8_t, 32> pk) noexcept {
    // Deterministic: the same ikm gives the same pair. x25519_encap relies on this to turn a fixed
    // ephemeral input into its ephemeral key pair.
    const auto sid = kem_suite_id(KemId::X25519);
    SecretArray<32> prk;
    const Bytes ikm_parts[] = {ikm};
    labeled_extract(sid, {}, "dkp_prk", ikm_parts, prk.span());
    (void)labeled_expand(sid, prk.span(), "sk", {}, sk);  // 32 bytes: cannot fail
    x25519::scalarmult_base(sk, pk);
}

// ExtractAndExpand(dh, kem_context) (RFC 9180 section 4.1).
void extract_and_expand(Bytes dh, ByteParts kem_context, std::span<std::uint8_t, 32> shared_secret) noexcept {
    // Both sides reach the same secret only if x25519_encap and x25519_decap pass their pieces in
    // the same order: ephemeral DH before static DH, and enc, recipient key, sender key in the
    // context.
    const auto sid = kem_suite_id(KemId::X25519);
    SecretArray<32> prk;
    const Bytes dh_parts[] = {dh};
    labeled_extract(sid, {}, "eae_prk", dh_parts, prk.span());
    (void)labeled_expand(sid, prk.span(), "shared_secret", kem_context, shared_secret);
}

// Encap / AuthEncap. sender_sk empty for Encap.
Status x25519_encap(Bytes pk_r, Bytes sender_sk, Bytes ephemeral, std::span<std::uint8_t> enc,
                    std::span<std::uint8_t, 32> shared_secret) noexcept {
    SecretArray<32> sk_e;
    // pk_e is a view of enc, so making the ephemeral key pair writes the encapsulation itself. It
    // is already filled in if a later step fails.
    const auto pk_e = enc.first<32>();
    if (ephemeral.empty()) {
        const Status st = x25519::generate(sk_e.span(), pk_e);
        if (!st.ok()) return st;
    } else {
        x25519_derive(ephemeral, sk_e.span(), pk_e);
    }
    SecretArray<64> dh;
    const auto pk_r32 = pk_r.first<32>();
    // A low-order point gives an all-zero DH result whatever the private key is, so the shared
    // secret would not depend on sk_e at all.
    if (!x25519::dh(sk_e.span(), pk_r32, dh.span().first<32>()).ok()) {
        return invalid_parameter("HPKE: the X25519 public key is of low order");
    }
    // Stays unset without a sender key; the zero-length view in the context below keeps it from
    // being read.
    std::uint8_t pk_s[32];
    const bool auth = !sender_sk.empty();
    if (auth) {
        (void)x25519::dh(sender_sk.first<32>(), pk_r32,
                         dh.span().subspan<32, 32>());  // pk_r already shown not low order
        x25519::scalarmult_base(sender_sk.first<32>(), pk_s);
    }
    // Encap hashes 32 bytes of DH output and a 64-byte context; AuthEncap hashes 64 and 96, where
    // the second DH half can be computed only with the sender's or the recipient's private key.
    const Bytes context[] = {pk_e, pk_r, Bytes(pk_s, auth ? 32 : 0)};
    extract_and_expand(dh.span().first(auth ? 64 : 32), context, shared_secret);
    return Ok{};
}

// Decap / AuthDecap. sender_pk empty for Decap.
Status x25519_decap(Bytes enc, Bytes sk_r, Bytes sender_pk, std::span<std::uint8_t, 32> shared_secret) noexcept {
    SecretArray<64> dh;
    const auto sk = sk_r.first<32>();
    // Mirrors x25519_encap from the other side: DH(sk_r, enc) fills the first half and DH(sk_r,
    // sender_pk) the second. A bad enc is reported as a decapsulation error, a bad sender key as
    // an invalid parameter.
    if (!x25519::dh(sk, enc.first<32>(), dh.span().first<32>()).ok()) {
        return Error{ErrorKind::Decapsulation, "HPKE: the encapsulated X25519 key is of low order"};
    }
    const bool auth = !sender_pk.empty();
    if (auth && !x25519::dh(sk, sender_pk.first<32>(), dh.span().subspan<32, 32>()).ok()) {
        return invalid_parameter("HPKE: the sender's X25519 public key is of low order");
    }
    // The context must hold the same bytes the sender used as pk_r, so the public key is
    // recomputed from sk_r. An empty sender_pk adds nothing to the context, which matches Encap.
    std::uint8_t pk_r[32];
    x25519::scalarmult_base(sk, pk_r);
    const Bytes context[] = {enc, pk_r, sender_pk};
    extract_and_expand(dh.span().first(auth ? 64 : 32), context, shared_secret);
    return Ok{};
}

// ------------------------------------------------------------------ ML-KEM

// The 64-byte seed d || z expanded by ML-KEM.KeyGen_internal.
KeyPairBytes mlkem_expand(KemId kem, Bytes seed) noexcept {
    // d comes first and z second; swapping the halves would give another key pair for the same
    // seed. The result includes the expanded secret key, which both callers release after use.
    return keygen_internal(seed.first<32>(), seed.subspan(32).first<32>(), level_of(kem));
}

Status mlkem_encap(KemId kem, Bytes pk_r, Bytes ephemeral, std::span<std::uint8_t> enc,
                   std::span<std::uint8_t, 32> shared_secret) noexcept {
    // Encoded coefficients must be below q = 3329. The check comes before the branch, so it covers
    // random and fixed encapsulation alike.
    if (!xwing::mlkem_public_key_is_canonical(pk_r)) {
        return invalid_parameter("HPKE: the ML-KEM public key fails the modulus check");
    }
    if (ephemeral.empty()) return encaps(pk_r, level_of(kem), shared_secret, enc);
    return encaps_deterministic(pk_r, ephemeral.first<32>(), level_of(kem), shared_secret, enc);
}

Status mlkem_decap(KemId kem, Bytes enc, Bytes sk_r, std::span<std::uint8_t, 32> shared_secret) noexcept {
    KeyPairBytes kp = mlkem_expand(kem, sk_r);
    // The status is held back so that the expanded key is released on failure too. ML-KEM rejects
    // implicitly: an altered enc of the right length yields an unrelated shared secret, not an
    // error, and the mismatch shows only later, for instance as a failed tag.
    const Status st = decaps(enc, kp.secret_key, level_of(kem), shared_secret);
    secure_release(kp.secret_key);
    return st;
}

}  // namespace

Status kem_generate(KemId kem, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept {
    // The size of sk decides how much is drawn: 32 bytes for X25519 and X-Wing, 64 for an ML-KEM
    // seed. Any such string is usable as a private key, so there is no retry loop.
    const Status st = os_random(sk);
    if (!st.ok()) return st;
    kem_public_key(kem, sk, pk);
    return Ok{};
}

void kem_public_key(KemId kem, Bytes sk, std::span<std::uint8_t> pk) noexcept {
    if (kem == KemId::X25519) {
        x25519::scalarmult_base(sk.first<32>(), pk.first<32>());
    } else if (kem == KemId::XWing) {
        xwing::public_key_from_seed(sk.first<32>(), pk.first<xwing::kPublicKeySize>());
    } else {
        // The public key comes only from a full key generation, so the secret half is produced as
        // well and released at once. pk must have room for the whole key, for example 1184 bytes
        // for ML-KEM-768.
        KeyPairBytes kp = mlkem_expand(kem, sk);
        std::memcpy(pk.data(), kp.public_key.data(), kp.public_key.size());
        secure_release(kp.secret_key);
    }
}

// X25519 derives through HKDF; the other KEMs use SHAKE256 whatever KDF the suite names. The
// output length is sk.size() and is hashed in, so a sk of the wrong size would change every byte,
// not just truncate the key.
void kem_derive(KemId kem, Bytes ikm, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept {
    if (kem == KemId::X25519) {
        x25519_derive(ikm, sk.first<32>(), pk.first<32>());
        return;
    }
    // draft-ietf-hpke-pq: sk = SHAKE256.LabeledDerive(ikm, "DeriveKeyPair", "", Nsk).
    const auto sid = kem_suite_id(kem);
    const Bytes ikm_parts[] = {ikm};
    (void)labeled_derive(KdfId::Shake256, sid, ikm_parts, "DeriveKeyPair", {}, sk);  // Nsk <= 64: cannot fail
    kem_public_key(kem, sk, pk);
}

// sender_sk reaches only the X25519 branch. The other KEMs would drop it without an error, hence
// the precondition that it comes only with X25519.
Status kem_encap(KemId kem, Bytes pk_r, Bytes sender_sk, Bytes ephemeral, std::span<std::uint8_t> enc,
                 std::span<std::uint8_t, 32> shared_secret) noexcept {
    if (kem == KemId::X25519) return x25519_encap(pk_r, sender_sk, ephemeral, enc, shared_secret);
    if (kem == KemId::XWing) {
        return xwing::encapsulate(pk_r, ephemeral, enc.first<xwing::kCiphertextSize>(), shared_secret);
    }
    return mlkem_encap(kem, pk_r, ephemeral, enc, shared_secret);
}

Status kem_decap(KemId kem, Bytes enc, Bytes sk_r, Bytes sender_pk,
                 std::span<std::uint8_t, 32> shared_secret) noexcept {
    if (kem == KemId::X25519) return x25519_decap(enc, sk_r, sender_pk, shared_secret);
    if (kem == KemId::XWing) return xwing::decapsulate(enc, sk_r.first<32>(), shared_secret);
    return mlkem_decap(kem, enc, sk_r, shared_secret);
}

bool kem_is_mlkem(KemId kem) noexcept { return is_mlkem(kem); }

}  // namespace korvix::hpke::detail
