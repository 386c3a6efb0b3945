/*
 * Encrypts a message to an ML-KEM public key and decrypts it again, using the encapsulated shared
 * secret directly as an AES-256-GCM key. A package is laid out as capsule, 12-byte nonce, 16-byte
 * tag, ciphertext, and both directions split it through the same field views. Callers first ask a
 * size function how large the output is, then pass a buffer of exactly that size; any other size
 * is an internal fault. Nothing is kept between calls.
 */
#include "hybrid.hpp"

#include "aead/aes_gcm.hpp"
#include "base/secure.hpp"
#include "mlkem/kem.hpp"
#include "rng.hpp"

namespace korvix {

namespace {

constexpr const char* kBufferSize = "output buffer has the wrong size";

// The package's fields, in a buffer of the right size.
template <class Byte>
struct TransitFields {
    // Does no size check of its own, so the package length must be verified first. For ML-KEM-768
    // the capsule takes bytes 0 to 1087, the nonce starts at 1088 and the tag at 1100.
    TransitFields(std::span<Byte> package, SecurityLevel level) noexcept
        : capsule(package.first(capsule_size(level))),
          nonce(package.subspan(capsule.size()).template first<12>()),
          tag(package.subspan(capsule.size() + 12).template first<16>()),
          ciphertext(package.subspan(capsule.size() + kTransitOverhead)) {}

    // Must stay the first member: members are initialized in declaration order, and the other
    // three use capsule.size().
    std::span<Byte> capsule;
    std::span<Byte, 12> nonce;
    std::span<Byte, 16> tag;
    std::span<Byte> ciphertext;
};

}  // namespace

std::size_t transit_package_size(SecurityLevel level, std::size_t plaintext_len) noexcept {
    return capsule_size(level) + kTransitOverhead + plaintext_len;
}

// Lets a caller learn of a wrong key size before it allocates the package.
Result<std::size_t> transit_encrypt_size(std::size_t public_key_len, SecurityLevel level,
                                         std::size_t plaintext_len) noexcept {
    // The same check, and message, as encaps makes.
    if (public_key_len != public_key_size(level)) return invalid_parameter("encryption key has incorrect size");
    return transit_package_size(level, plaintext_len);
}

Status encrypt_hybrid(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> plaintext,
                      SecurityLevel level, std::span<std::uint8_t> package_out) noexcept {
    if (package_out.size() != transit_package_size(level, plaintext.size())) return internal_fault(kBufferSize);
    const TransitFields<std::uint8_t> f(package_out, level);
    SecretArray<32> shared_secret;  // wiped when it goes out of scope, on every path
    // Each call encapsulates anew, so each package gets its own AES key. The capsule is written
    // straight into the package.
    if (Status s = encaps(public_key, level, shared_secret.span(), f.capsule); !s) return s.error();
    if (Status s = os_random(f.nonce); !s) return s.error();
    const aead::Aes256Gcm cipher(shared_secret.span());
    secure_wipe(shared_secret.span());  // the key now lives only in the cipher
    if (!cipher.seal(f.nonce, {}, plaintext, f.ciphertext, f.tag)) return rng_error();
    return Ok{};
}

Result<std::size_t> transit_plaintext_size(std::size_t package_len, SecurityLevel level) noexcept {
    // The smallest package carries an empty plaintext. Checking against it first keeps the
    // subtraction below from wrapping around.
    const std::size_t min = transit_package_size(level, 0);
    if (package_len < min) return invalid_parameter("Encrypted package too small for the given security level");
    return package_len - min;
}

Result<std::size_t> transit_decrypt_size(std::size_t package_len, std::size_t secret_key_len,
                                         SecurityLevel level) noexcept {
    // The package length is judged before the key length, so when both are wrong the caller sees
    // the package error.
    const Result<std::size_t> n = transit_plaintext_size(package_len, level);
    if (!n) return n.error();
    // The same check, and message, as decaps makes.
    if (secret_key_len != secret_key_size(level)) return invalid_parameter("decapsulation key has incorrect size");
    return n.value();
}

Status decrypt_hybrid(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                      SecurityLevel level, std::span<std::uint8_t> plaintext_out) noexcept {
    const Result<std::size_t> n = transit_plaintext_size(package.size(), level);
    if (!n) return n.error();
    if (plaintext_out.size() != n.value()) return internal_fault(kBufferSize);
    const TransitFields<const std::uint8_t> f(package, level);
    SecretArray<32> shared_secret;
    if (Status s = decaps(f.capsule, secret_key, level, shared_secret.span()); !s) return s.error();
    const aead::Aes256Gcm cipher(shared_secret.span());
    secure_wipe(shared_secret.span());
    // A changed capsule of the right length decapsulates to a different key, so it ends here as a
    // failed tag, just like a changed nonce, tag or ciphertext or the wrong secret key. All of
    // these give the same error.
    if (!cipher.open(f.nonce, {}, f.ciphertext, f.tag, plaintext_out)) return decryption_error();
    return Ok{};
}

}  // namespace korvix
