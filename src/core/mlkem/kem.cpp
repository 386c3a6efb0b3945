#include "mlkem/kem.hpp"

#include <algorithm>
#include <array>

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "mlkem/hash.hpp"
#include "mlkem/kpke.hpp"
#include "mlkem/sampling.hpp"
#include "rng.hpp"

namespace korvix {
namespace {

using mlkem::kpke_decrypt;
using mlkem::kpke_encrypt_sampled;
using mlkem::kpke_keygen;
using mlkem::MatrixBuffer;

// The transpose of A-hat from the rho at the end of public_key, sampled
// together with `hash` (H(public key) or J(z || c)) in the lane it leaves free.
// With `noise`, its jobs fill lanes of the same run.
std::span<const mlkem::Polynomial> matrix_with_hash(std::span<const std::uint8_t> public_key, const ParamSet& p,
                                                    MatrixBuffer& a, const mlkem::LaneHash& hash,
                                                    const mlkem::NoiseJobs& noise = {}) noexcept {
    const auto entries = std::span(a).first(p.k * p.k);
    mlkem::generate_matrix_transposed_with_hash(public_key.last<32>(), p.k, entries, hash, noise);
    return entries;
}

constexpr std::size_t kMaxCapsuleBytes = capsule_size(SecurityLevel::MlKem1024);

// FIPS 203 Algorithm 17, ML-KEM.Encaps_internal. public_key has 384k + 32
// bytes, capsule_out 32(du*k + dv).
void encaps_internal(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m, const ParamSet& p,
                     std::span<std::uint8_t, 32> shared_secret_out, std::span<std::uint8_t> capsule_out) noexcept {
    SecretArray<64> m_h;  // m || H(public key)
    std::copy_n(m.data(), 32, m_h.data());
    MatrixBuffer a;
    const auto a_t = matrix_with_hash(public_key, p, a, {public_key, {}, kSha3DomainByte, m_h.span().last<32>()});
    SecretArray<32> r;
    hash_g(m_h.span(), shared_secret_out, r.span());
    mlkem::EncryptNoise noise(p);  // r comes after H(public key): a run of its own
    mlkem::sample_poly_cbd_batch(r.span(), noise.jobs());
    kpke_encrypt_sampled(public_key, m, noise, p, a_t, capsule_out);
}

}  // namespace

// FIPS 203 Algorithm 16. Secret key = dk_pke || public key || H(public key) || z.
KeyPairBytes keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                             SecurityLevel level) noexcept {
    const ParamSet p = params(level);
    const std::size_t pk_size = public_key_size(p);
    KeyPairBytes keys;
    keys.public_key.resize(pk_size);
    keys.secret_key.resize(secret_key_size(p));
    const std::span<std::uint8_t> sk(keys.secret_key);
    kpke_keygen(d, p, keys.public_key, sk.first(kPolyBytes * p.k), sk.subspan(kPolyBytes * p.k + pk_size).first<32>());
    std::copy(keys.public_key.begin(), keys.public_key.end(), sk.begin() + kPolyBytes * p.k);
    std::copy_n(z.data(), 32, sk.last(32).data());
    return keys;
}

// FIPS 203 Algorithm 19: d, then z, each in its own request.
Result<KeyPairBytes> keygen(SecurityLevel level) noexcept {
    SecretArray<32> d, z;
    if (Status s = os_random(d.span()); !s.ok()) return s.error();
    if (Status s = os_random(z.span()); !s.ok()) return s.error();
    return keygen_internal(d.span(), z.span(), level);
}

// FIPS 203 Algorithm 20.
Status encaps(std::span<const std::uint8_t> public_key, SecurityLevel level,
              std::span<std::uint8_t, 32> shared_secret_out, std::span<std::uint8_t> capsule_out) noexcept {
    const ParamSet p = params(level);
    if (public_key.size() != public_key_size(p)) {
        return invalid_parameter("encryption key has incorrect size");
    }
    if (capsule_out.size() != capsule_size(p)) return internal_fault("capsule buffer has incorrect size");
    SecretArray<32> m;
    if (Status s = os_random(m.span()); !s.ok()) return s.error();
    encaps_internal(public_key, m.span(), p, shared_secret_out, capsule_out);
    return Ok{};
}

Status encaps_deterministic(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m,
                            SecurityLevel level, std::span<std::uint8_t, 32> shared_secret_out,
                            std::span<std::uint8_t> capsule_out) noexcept {
    const ParamSet p = params(level);
    if (public_key.size() != public_key_size(p)) {
        return invalid_parameter("encryption key publica tiene tamano incorrecto");
    }
    if (capsule_out.size() != capsule_size(p)) return internal_fault("capsule buffer has incorrect size");
    encaps_internal(public_key, m, p, shared_secret_out, capsule_out);
    return Ok{};
}

// FIPS 203 Algorithms 21 and 18, with implicit rejection: the re-encryption
// is compared with the capsule in constant time and K' or J(z || c) selected
// by mask, so neither time nor memory access depends on the outcome.
Status decaps(std::span<const std::uint8_t> capsule, std::span<const std::uint8_t> secret_key, SecurityLevel level,
              std::span<std::uint8_t, 32> shared_secret_out) noexcept {
    const ParamSet p = params(level);
    if (secret_key.size() != secret_key_size(p)) {
        return invalid_parameter("decapsulation key has incorrect size");
    }
    if (capsule.size() != capsule_size(p)) return invalid_parameter("capsule has incorrect size");

    const std::size_t pke_bytes = kPolyBytes * p.k;
    const auto dk_pke = secret_key.first(pke_bytes);
    const auto public_key = secret_key.subspan(pke_bytes, public_key_size(p));
    const auto h = secret_key.subspan(pke_bytes + public_key_size(p)).first<32>();
    const auto z = secret_key.last<32>();

    SecretArray<64> m_h;  // m' || h
    kpke_decrypt(dk_pke, capsule, p, m_h.span().first<32>());
    std::copy_n(h.data(), 32, m_h.data() + 32);
    SecretArray<32> k_prime, r_prime, k_bar;
    hash_g(m_h.span(), k_prime.span(), r_prime.span());
    MatrixBuffer a;  // J(z || c) = SHAKE256(z || c, 32) and the noise from r' ride along
    mlkem::EncryptNoise noise(p);
    const auto a_t = matrix_with_hash(public_key, p, a, {z, capsule, kShakeDomainByte, k_bar.span()},
                                      {r_prime.span(), noise.jobs()});

    SecretArray<kMaxCapsuleBytes> c_prime;
    const auto c_prime_view = c_prime.span().first(capsule.size());
    kpke_encrypt_sampled(public_key, m_h.span().first<32>(), noise, p, a_t, c_prime_view);

    const std::uint8_t equal = ct::ct_eq(capsule, c_prime_view);
    ct::ct_select(ct::mask_from_bit(equal), k_prime.span(), k_bar.span(), shared_secret_out);
    return Ok{};
}

}  // namespace korvix
