// HPKE (RFC 9180) with the KEMs and KDFs of draft-ietf-hpke-pq.
//   KEMs   DHKEM(X25519, HKDF-SHA256) 0x0020; ML-KEM-512/768/1024 0x0040-0x0042
//          (private key: the 64-byte seed d || z); MLKEM768-X25519 0x647a
//          (X-Wing, private key: the 32-byte seed).
//   KDFs   HKDF-SHA256 0x0001 (two-stage: LabeledExtract/LabeledExpand);
//          SHAKE128 0x0010 and SHAKE256 0x0011 (one-stage: LabeledDerive).
//   AEADs  AES-128-GCM 1, AES-256-GCM 2, ChaCha20-Poly1305 3, export-only 0xFFFF.
// Modes base, psk, auth and auth-psk; auth only with the X25519 KEM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "base/result.hpp"
#include "base/secure.hpp"

namespace korvix::hpke {

enum class KemId : std::uint16_t {
    X25519 = 0x0020,
    MlKem512 = 0x0040,
    MlKem768 = 0x0041,
    MlKem1024 = 0x0042,
    XWing = 0x647a
};
enum class KdfId : std::uint16_t { HkdfSha256 = 0x0001, Shake128 = 0x0010, Shake256 = 0x0011 };
enum class AeadId : std::uint16_t {
    Aes128Gcm = 0x0001,
    Aes256Gcm = 0x0002,
    ChaCha20Poly1305 = 0x0003,
    ExportOnly = 0xFFFF
};
enum class Mode : std::uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

struct Suite {
    KemId kem;
    KdfId kdf;
    AeadId aead;
};

// A suite from registry values; InvalidParameter for one we do not implement.
[[nodiscard]] Result<Suite> suite_from_ids(std::uint32_t kem, std::uint32_t kdf, std::uint32_t aead) noexcept;

// Nenc, Npk, Nsk of a KEM (RFC 9180 table 2, draft-ietf-hpke-pq tables).
std::size_t enc_size(KemId kem) noexcept;
std::size_t public_key_size(KemId kem) noexcept;
std::size_t private_key_size(KemId kem) noexcept;
inline constexpr std::size_t kMaxPublicKeySize = 1568;
inline constexpr std::size_t kMaxPrivateKeySize = 64;
inline constexpr std::size_t kMaxEncSize = 1568;
inline constexpr std::size_t kTagSize = 16;  // Nt of every AEAD here
inline constexpr std::size_t kNonceSize = 12;  // Nn of every AEAD here
// RFC 9180 section 5.1.2: a PSK MUST have at least 32 bytes of entropy.
inline constexpr std::size_t kMinPskSize = 32;
// Bytes of the fixed ephemeral input accepted for known-answer tests:
// DHKEM ikmE (any length, 32 typical), ML-KEM m (32), X-Wing eseed (64).
std::size_t ephemeral_size(KemId kem) noexcept;  // 0 = any length

// GenerateKeyPair / DeriveKeyPair. Precondition: sk and pk have the KEM's sizes.
[[nodiscard]] Status generate_key_pair(KemId kem, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept;
[[nodiscard]] Status derive_key_pair(KemId kem, std::span<const std::uint8_t> ikm, std::span<std::uint8_t> sk,
                                     std::span<std::uint8_t> pk) noexcept;

// The inputs of SetupS/SetupR besides the keys: an empty psk (and psk_id)
// selects a mode without PSK; both must be empty or both non-empty
// (VerifyPSKInputs), and a psk has at least kMinPskSize bytes
// (InvalidParameter otherwise).
struct SetupInputs {
    std::span<const std::uint8_t> info;
    std::span<const std::uint8_t> psk;
    std::span<const std::uint8_t> psk_id;
};

// The encryption context of RFC 9180 section 5.2 (one role: seal or open),
// holding the AEAD key, base_nonce, exporter_secret and the sequence number.
// Not copyable or movable: setup fills one in place.
class Context {
public:
    Context() noexcept = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() = default;  // members wipe themselves

    // ContextS.Seal: out.size() == pt.size() + 16. Refuses with
    // InvalidParameter on an export-only suite, on a recipient's context and
    // when the sequence number has reached 2^96 - 1 (the message limit).
    [[nodiscard]] Status seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> pt,
                              std::span<std::uint8_t> out) noexcept;
    // ContextR.Open: out.size() == ct.size() - 16 (ct at least a tag). A
    // failed tag is a Decryption error (out zeroed, sequence unchanged).
    [[nodiscard]] Status open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ct,
                              std::span<std::uint8_t> out) noexcept;
    // Context.Export: out.size() = L bytes, at most 255 * Nh for HKDF and
    // 65535 for the SHAKE KDFs (InvalidParameter beyond).
    [[nodiscard]] Status export_secret(std::span<const std::uint8_t> exporter_context,
                                       std::span<std::uint8_t> out) const noexcept;

    bool is_sender() const noexcept { return sender_; }
    const Suite& suite() const noexcept { return suite_; }
    // Sets the sequence number to hi * 2^64 + lo (tests of the message limit).
    void set_sequence_for_testing(std::uint32_t hi, std::uint64_t lo) noexcept {
        seq_hi_ = hi;
        seq_lo_ = lo;
    }

    // Key schedule (RFC 9180 section 5.1; one-stage for the SHAKE KDFs).
    [[nodiscard]] Status key_schedule(const Suite& suite, Mode mode, std::span<const std::uint8_t, 32> shared_secret,
                                      const SetupInputs& in, bool sender) noexcept;

private:
    bool message_limit_reached() const noexcept;
    void increment() noexcept;
    void nonce(std::span<std::uint8_t, kNonceSize> out) const noexcept;

    Suite suite_{};
    bool sender_ = false;
    std::uint32_t seq_hi_ = 0;
    std::uint64_t seq_lo_ = 0;
    std::array<std::uint8_t, kNonceSize> base_nonce_{};
    SecretArray<64> exporter_secret_;  // Nh bytes used
    std::optional<aead::Aes128Gcm> aes128_;
    std::optional<aead::Aes256Gcm> aes256_;
    std::optional<aead::ChaCha20Poly1305> chacha_;
};

// SetupBaseS / SetupPSKS / SetupAuthS / SetupAuthPSKS: the mode follows from
// which of psk and sender_sk are given. enc_out has Nenc bytes. A non-empty
// `ephemeral` fixes the encapsulation randomness (known-answer tests only).
[[nodiscard]] Status setup_sender(const Suite& suite, std::span<const std::uint8_t> pk_r, const SetupInputs& in,
                                  std::span<const std::uint8_t> sender_sk, std::span<const std::uint8_t> ephemeral,
                                  std::span<std::uint8_t> enc_out, Context& ctx) noexcept;

// SetupBaseR / SetupPSKR / SetupAuthR / SetupAuthPSKR.
[[nodiscard]] Status setup_recipient(const Suite& suite, std::span<const std::uint8_t> enc,
                                     std::span<const std::uint8_t> sk_r, const SetupInputs& in,
                                     std::span<const std::uint8_t> sender_pk, Context& ctx) noexcept;

}  // namespace korvix::hpke
