// X-Wing, draft-connolly-cfrg-xwing-kem sections 5.2 to 5.5.
#include "xwing/xwing.hpp"

#include <cstring>

#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "keccak/sha3.hpp"
#include "mlkem/kem.hpp"
#include "mlkem/params.hpp"
#include "rng.hpp"
#include "x25519/x25519.hpp"

namespace korvix::xwing {

namespace {

constexpr std::size_t kMlkemPublicKeySize = public_key_size(SecurityLevel::MlKem768);  // 1184
constexpr std::size_t kMlkemCiphertextSize = capsule_size(params(SecurityLevel::MlKem768));  // 1088
static_assert(kMlkemPublicKeySize + 32 == kPublicKeySize);
static_assert(kMlkemCiphertextSize + 32 == kCiphertextSize);

// XWingLabel, the six ASCII bytes "\./" "/^\" (hex 5c2e2f2f5e5c).
constexpr std::uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

// expandDecapsulationKey: SHAKE256(seed, 96 bytes) = d || z || sk_X; the
// ML-KEM-768 key pair of (d, z) and pk_X = X25519(sk_X, 9). The caller owns
// (and wipes) `mlkem` and `sk_x`.
void expand(std::span<const std::uint8_t, kSecretKeySize> seed, KeyPairBytes& mlkem, SecretArray<32>& sk_x,
            std::span<std::uint8_t, 32> pk_x) noexcept {
    SecretArray<96> expanded;
    {
        Wiped<KeccakState> xof;  // SHAKE256(seed, 96 bytes), FIPS 202
        sponge_absorb(xof.v, kShake256Rate, seed);
        sponge_finalize(xof.v, kShake256Rate, kShakeDomainByte);
        sponge_squeeze(xof.v, kShake256Rate, expanded.span());
    }
    mlkem = keygen_internal(expanded.span().first<32>(), expanded.span().subspan<32, 32>(), SecurityLevel::MlKem768);
    std::memcpy(sk_x.data(), expanded.data() + 64, 32);
    x25519::scalarmult_base(sk_x.span(), pk_x);
}

// Combiner: SHA3-256(ss_M || ss_X || ct_X || pk_X || XWingLabel).
void combine(std::span<const std::uint8_t, 32> ss_m, std::span<const std::uint8_t, 32> ss_x,
             std::span<const std::uint8_t, 32> ct_x, std::span<const std::uint8_t, 32> pk_x,
             std::span<std::uint8_t, kSharedSecretSize> out) noexcept {
    Sha3_256 h;  // wipes its state
    h.update(ss_m);
    h.update(ss_x);
    h.update(ct_x);
    h.update(pk_x);
    h.update(kLabel);
    h.finish(out);
}

}  // namespace

bool mlkem_public_key_is_canonical(std::span<const std::uint8_t> public_key) noexcept {
    if (public_key.size() < 32) return false;
    const std::size_t t_bytes = public_key.size() - 32;  // 384k bytes of 12-bit fields
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i + 3 <= t_bytes; i += 3) {
        const std::uint32_t a = public_key[i] | (static_cast<std::uint32_t>(public_key[i + 1] & 0x0F) << 8);
        const std::uint32_t b =
            static_cast<std::uint32_t>(public_key[i + 1] >> 4) | (static_cast<std::uint32_t>(public_key[i + 2]) << 4);
        bad |= static_cast<std::uint32_t>(a >= kQ) | static_cast<std::uint32_t>(b >= kQ);
    }
    return bad == 0;
}

void public_key_from_seed(std::span<const std::uint8_t, kSecretKeySize> seed,
                          std::span<std::uint8_t, kPublicKeySize> public_key) noexcept {
    KeyPairBytes mlkem;
    SecretArray<32> sk_x;
    expand(seed, mlkem, sk_x, public_key.subspan<kMlkemPublicKeySize, 32>());
    std::memcpy(public_key.data(), mlkem.public_key.data(), kMlkemPublicKeySize);
    secure_release(mlkem.secret_key);
}

Status generate(std::span<std::uint8_t, kSecretKeySize> seed,
                std::span<std::uint8_t, kPublicKeySize> public_key) noexcept {
    const Status st = os_random(seed);
    if (!st.ok()) return st;
    public_key_from_seed(seed, public_key);
    return Ok{};
}

Status encapsulate(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> eseed,
                   std::span<std::uint8_t, kCiphertextSize> ciphertext,
                   std::span<std::uint8_t, kSharedSecretSize> shared_secret) noexcept {
    if (public_key.size() != kPublicKeySize) return invalid_parameter("an X-Wing public key is 1216 bytes");
    if (!eseed.empty() && eseed.size() != kEseedSize) return invalid_parameter("an X-Wing eseed is 64 bytes");
    const auto pk_m = public_key.first(kMlkemPublicKeySize);
    const auto pk_x = public_key.subspan(kMlkemPublicKeySize).first<32>();
    if (!mlkem_public_key_is_canonical(pk_m)) {
        return invalid_parameter("the X-Wing public key's ML-KEM part fails the modulus check");
    }
    SecretArray<kEseedSize> seed;
    if (eseed.empty()) {
        const Status st = os_random(seed.span());
        if (!st.ok()) return st;
    } else {
        std::memcpy(seed.data(), eseed.data(), kEseedSize);
    }
    const auto ek_x = seed.span().subspan<32, 32>();
    const auto ct_x = ciphertext.subspan<kMlkemCiphertextSize, 32>();
    SecretArray<32> ss_x, ss_m;
    x25519::scalarmult_base(ek_x, ct_x);
    // RFC 7748 section 6.1's check, as DHKEM(X25519) makes it: a low-order
    // pk_X gives ss_X = 0 whatever ek_X is, leaving the secret to ML-KEM
    // alone. Only the public verdict leaves the constant-time comparison.
    if (!x25519::dh(ek_x, pk_x, ss_x.span()).ok()) {
        return invalid_parameter("the X-Wing public key's X25519 part is of low order (an all-zero X25519 secret)");
    }
    const Status st = encaps_deterministic(pk_m, seed.span().first<32>(), SecurityLevel::MlKem768, ss_m.span(),
                                           ciphertext.first(kMlkemCiphertextSize));
    if (!st.ok()) return st;
    combine(ss_m.span(), ss_x.span(), ct_x, pk_x, shared_secret);
    return Ok{};
}

Status decapsulate(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kSecretKeySize> seed,
                   std::span<std::uint8_t, kSharedSecretSize> shared_secret) noexcept {
    if (ciphertext.size() != kCiphertextSize) return invalid_parameter("an X-Wing ciphertext is 1120 bytes");
    KeyPairBytes mlkem;
    SecretArray<32> sk_x, ss_m, ss_x;
    std::uint8_t pk_x[32];
    expand(seed, mlkem, sk_x, pk_x);
    const auto ct_x = ciphertext.subspan(kMlkemCiphertextSize).first<32>();
    const Status st =
        decaps(ciphertext.first(kMlkemCiphertextSize), mlkem.secret_key, SecurityLevel::MlKem768, ss_m.span());
    secure_release(mlkem.secret_key);
    if (!st.ok()) return st;
    x25519::scalarmult(sk_x.span(), ct_x, ss_x.span());
    combine(ss_m.span(), ss_x.span(), ct_x, pk_x, shared_secret);
    return Ok{};
}

}  // namespace korvix::xwing
