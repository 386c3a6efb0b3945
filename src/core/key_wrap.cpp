/*
 * Seals a secret key under a password into one self-contained blob and opens such blobs again.
 * Both directions run derive_wrap_key, itself two chained hmac_sha3_256 calls, to get the AES-256
 * key. Sealing stores salt and nonce in the header, and opening reads them back, so the password
 * is all a reader must supply. AES-GCM does not tolerate one key and nonce pair for two different
 * messages, so callers must not repeat a salt and nonce together under the same password.
 */
#include "key_wrap.hpp"

#include <algorithm>
#include <string_view>

#include "aead/aes_gcm.hpp"
#include "keccak/sha3.hpp"

namespace korvix {
namespace {

constexpr std::size_t kHmacBlock = Sha3_256::kBlockSize;  // 136
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

// HKDF info: the 18 ASCII bytes of the label.
constexpr std::string_view kWrapLabel = "korvix-key-wrap-v1";
static_assert(kWrapLabel.size() == 18);

// Blob header: magic at 0, version at 4, level at 5, then salt and nonce.
constexpr std::string_view kWrapMagic = "KXPK";
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kLevelOffset = 5;
constexpr std::size_t kSaltOffset = 6;
// The salt ends at 6 + 16 = 22 and the nonce at 22 + 12 = 34, where the ciphertext begins. Writer
// and reader share these offsets, so changing one changes the stored format.
constexpr std::size_t kNonceOffset = kSaltOffset + kWrapSaltSize;
static_assert(kNonceOffset + kWrapNonceSize == kWrapHeaderSize);

// block XOR pad byte, over the whole HMAC block.
void xor_pad(const SecretArray<kHmacBlock>& block, std::uint8_t pad, SecretArray<kHmacBlock>& out) noexcept {
    for (std::size_t i = 0; i < kHmacBlock; ++i) out[i] = static_cast<std::uint8_t>(block[i] ^ pad);
}

}  // namespace

void hmac_sha3_256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                   std::span<std::uint8_t, 32> out) noexcept {
    SecretArray<kHmacBlock> block;  // the key, zero-padded to the block size
    // Either branch fills only the front of the block and relies on the rest being zero: a 16-byte
    // salt leaves 120 zero bytes, a hashed key 104.
    if (key.size() <= kHmacBlock) {
        std::copy(key.begin(), key.end(), block.data());
    } else {
        sha3_256(key, block.span().first<32>());
    }
    SecretArray<kHmacBlock> pad;
    SecretArray<32> inner_digest;

    xor_pad(block, kInnerPad, pad);
    Sha3_256 inner;
    inner.update(pad.span());
    inner.update(msg);
    inner.finish(inner_digest.span());

    // The pad buffer can be reused because the inner hash has already absorbed it; the outer pad
    // is computed afresh from block, not from the inner pad.
    xor_pad(block, kOuterPad, pad);
    Sha3_256 outer;
    outer.update(pad.span());
    outer.update(inner_digest.span());
    outer.finish(out);
}

void derive_wrap_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kWrapSaltSize> salt,
                     std::span<std::uint8_t, 32> out) noexcept {
    // Extract: PRK = HMAC(salt, IKM).
    SecretArray<32> prk;
    // The salt takes the HMAC key position and the password is the message, so a password of any
    // length, even an empty one, condenses to 32 bytes.
    hmac_sha3_256(salt, password, prk.span());
    // Expand, first and only block: T(1) = HMAC(PRK, info || 0x01).
    SecretArray<kWrapLabel.size() + 1> info_block;
    std::copy(kWrapLabel.begin(), kWrapLabel.end(), info_block.data());
    // HKDF's block counter, which starts at 1. One HMAC output is 32 bytes, exactly the key length
    // wanted, so no second block follows.
    info_block[kWrapLabel.size()] = 0x01;
    hmac_sha3_256(prk.span(), info_block.span(), out);
}

std::size_t wrapped_blob_size(SecurityLevel level) noexcept { return kWrapMinBlobSize + secret_key_size(level); }

Result<std::vector<std::uint8_t>> wrap_secret_key(std::span<const std::uint8_t> secret_key, SecurityLevel level,
                                                  std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t, kWrapSaltSize> salt,
                                                  std::span<const std::uint8_t, kWrapNonceSize> nonce) noexcept {
    const std::size_t n = secret_key_size(level);
    if (secret_key.size() != n) return invalid_parameter(kMsgWrapSecretKeySize);

    SecretArray<32> key;
    derive_wrap_key(password, salt, key.span());
    const aead::Aes256Gcm cipher(key.span());

    // For ML-KEM-768, n is 2400 and the blob 2450 bytes: header at 0 to 33, ciphertext at 34 to
    // 2433, tag at 2434 to 2449.
    std::vector<std::uint8_t> blob(wrapped_blob_size(level));
    const std::span<std::uint8_t> out(blob);
    std::copy(kWrapMagic.begin(), kWrapMagic.end(), out.begin());
    out[kVersionOffset] = kWrapVersion;
    out[kLevelOffset] = static_cast<std::uint8_t>(level_index(level));
    std::copy(salt.begin(), salt.end(), out.begin() + kSaltOffset);
    std::copy(nonce.begin(), nonce.end(), out.begin() + kNonceOffset);
    if (!cipher.seal(nonce, {}, secret_key, out.subspan(kWrapHeaderSize, n), out.last<kWrapTagSize>()))
        return key_serialization_error(kMsgWrapSealFailed);
    return blob;
}

Result<UnwrappedKey> unwrap_secret_key(std::span<const std::uint8_t> blob,
                                       std::span<const std::uint8_t> password) noexcept {
    // This check has to come first: it covers the fixed-offset reads below and keeps the
    // subtraction of kWrapMinBlobSize from wrapping around.
    if (blob.size() < kWrapMinBlobSize) return key_serialization_error(kMsgWrapTooShort);
    if (!std::equal(kWrapMagic.begin(), kWrapMagic.end(), blob.begin()))
        return key_serialization_error(kMsgWrapBadMagic);
    if (blob[kVersionOffset] != kWrapVersion) return key_serialization_error(kMsgWrapBadVersion);
    // Bounds the byte before the cast, so that level is one of the three known ones. The round
    // trip needs the enumerator values to equal level_index, which wrap_secret_key stored.
    if (blob[kLevelOffset] > level_index(SecurityLevel::MlKem1024)) return key_serialization_error(kMsgWrapBadLevel);
    const auto level = static_cast<SecurityLevel>(blob[kLevelOffset]);

    SecretArray<32> key;
    derive_wrap_key(password, blob.subspan<kSaltOffset, kWrapSaltSize>(), key.span());
    const aead::Aes256Gcm cipher(key.span());

    // The length comes from the blob and not from the level byte, which the tag does not cover. A
    // 50-byte blob gives an empty ciphertext, which the length comparison after decryption turns
    // away even if its tag is right.
    const auto ciphertext = blob.subspan(kWrapHeaderSize, blob.size() - kWrapMinBlobSize);
    SecretBytes secret_key(ciphertext.size());
    if (!cipher.open(blob.subspan<kNonceOffset, kWrapNonceSize>(), {}, ciphertext, blob.last<kWrapTagSize>(),
                     secret_key.span()))
        return decryption_error();
    // An authentic blob whose level byte was changed: the length gives it away.
    if (secret_key.size() != secret_key_size(level)) return decryption_error();
    return UnwrappedKey{std::move(secret_key), level};
}

}  // namespace korvix
