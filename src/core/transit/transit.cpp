#include "transit/transit.hpp"

#include <algorithm>
#include <array>

#include "aead/aes_gcm.hpp"
#include "base/secure.hpp"
#include "mlkem/kem.hpp"
#include "rng.hpp"

namespace korvix::transit {

namespace {

constexpr const char* kBufferSize = "output buffer has the wrong size";

// The package's fields, in a buffer of the right size.
template <class Byte>
struct TransitFields {
    TransitFields(std::span<Byte> package, SecurityLevel level) noexcept
        : capsule(package.first(capsule_size(level))),
          nonce(package.subspan(capsule.size()).template first<12>()),
          tag(package.subspan(capsule.size() + 12).template first<16>()),
          ciphertext(package.subspan(capsule.size() + kOverhead)) {}

    std::span<Byte> capsule;
    std::span<Byte, 12> nonce;
    std::span<Byte, 16> tag;
    std::span<Byte> ciphertext;
};

}  // namespace

std::size_t package_size(SecurityLevel level, std::size_t plaintext_len) noexcept {
    return capsule_size(level) + kOverhead + plaintext_len;
}

Result<std::size_t> encrypt_size(std::size_t public_key_len, SecurityLevel level, std::size_t plaintext_len) noexcept {
    // The same check, and message, as encaps makes.
    if (public_key_len != public_key_size(level)) return invalid_parameter("encryption key has incorrect size");
    return package_size(level, plaintext_len);
}

Status encrypt(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> plaintext, SecurityLevel level,
               std::span<std::uint8_t> package_out, aead::GcmOutput where) noexcept {
    if (package_out.size() != package_size(level, plaintext.size())) return internal_fault(kBufferSize);
    const TransitFields<std::uint8_t> f(package_out, level);
    SecretArray<32> shared_secret;  // wiped when it goes out of scope, on every path
    if (Status s = encaps(public_key, level, shared_secret.span(), f.capsule); !s) return s.error();
    if (Status s = os_random(f.nonce); !s) return s.error();
    const aead::Aes256Gcm cipher(shared_secret.span());
    secure_wipe(shared_secret.span());  // the key now lives only in the cipher
    if (!cipher.seal(f.nonce, {}, plaintext, f.ciphertext, f.tag, where)) return rng_error();
    return Ok{};
}

Result<std::size_t> plaintext_size(std::size_t package_len, SecurityLevel level) noexcept {
    const std::size_t min = package_size(level, 0);
    if (package_len < min) return invalid_parameter("Encrypted package too small for the given security level");
    return package_len - min;
}

Result<std::size_t> decrypt_size(std::size_t package_len, std::size_t secret_key_len, SecurityLevel level) noexcept {
    const Result<std::size_t> n = plaintext_size(package_len, level);
    if (!n) return n.error();
    // The same check, and message, as decaps makes.
    if (secret_key_len != secret_key_size(level)) return invalid_parameter("decapsulation key has incorrect size");
    return n.value();
}

namespace {

// Opens a package whose size was checked. `stable` is false for memory that
// another thread may change meanwhile: the capsule (which decapsulation reads
// more than once) is then copied first, and the ciphertext is copied into
// plaintext_out and opened there, so the tag check and the decryption read
// the same bytes.
Status open_package(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                    SecurityLevel level, std::span<std::uint8_t> plaintext_out, bool stable,
                    aead::GcmOutput where) noexcept {
    const TransitFields<const std::uint8_t> f(package, level);
    std::array<std::uint8_t, 12> nonce;
    std::array<std::uint8_t, 16> tag;
    std::copy(f.nonce.begin(), f.nonce.end(), nonce.begin());
    std::copy(f.tag.begin(), f.tag.end(), tag.begin());
    std::array<std::uint8_t, capsule_size(SecurityLevel::MlKem1024)> capsule_copy;
    std::span<const std::uint8_t> capsule = f.capsule;
    std::span<const std::uint8_t> ciphertext = f.ciphertext;
    if (!stable) {
        std::copy(f.capsule.begin(), f.capsule.end(), capsule_copy.begin());
        capsule = std::span<const std::uint8_t>(capsule_copy).first(f.capsule.size());
        std::copy(f.ciphertext.begin(), f.ciphertext.end(), plaintext_out.begin());
        ciphertext = plaintext_out;
    }
    SecretArray<32> shared_secret;
    if (Status s = decaps(capsule, secret_key, level, shared_secret.span()); !s) {
        if (!stable) secure_wipe(plaintext_out);
        return s.error();
    }
    const aead::Aes256Gcm cipher(shared_secret.span());
    secure_wipe(shared_secret.span());
    if (!cipher.open(nonce, {}, ciphertext, tag, plaintext_out, where)) return decryption_error();
    return Ok{};
}

// Both entry points: the size checks, then the opening.
Status checked_open(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                    SecurityLevel level, std::span<std::uint8_t> plaintext_out, bool stable,
                    aead::GcmOutput where) noexcept {
    const Result<std::size_t> n = plaintext_size(package.size(), level);
    if (!n) return n.error();
    if (plaintext_out.size() != n.value()) return internal_fault(kBufferSize);
    return open_package(package, secret_key, level, plaintext_out, stable, where);
}

}  // namespace

Status decrypt(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key, SecurityLevel level,
               std::span<std::uint8_t> plaintext_out, aead::GcmOutput where) noexcept {
    return checked_open(package, secret_key, level, plaintext_out, true, where);
}

Status decrypt_copying(std::span<const std::uint8_t> package, std::span<const std::uint8_t> secret_key,
                       SecurityLevel level, std::span<std::uint8_t> plaintext_out, aead::GcmOutput where) noexcept {
    return checked_open(package, secret_key, level, plaintext_out, false, where);
}

}  // namespace korvix::transit
