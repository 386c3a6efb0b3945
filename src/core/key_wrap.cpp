#include "key_wrap.hpp"

#include <algorithm>
#include <string_view>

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
constexpr std::size_t kSaltOffset = 6;
constexpr std::size_t kNonceOffset = kSaltOffset + kWrapSaltSize;
static_assert(kNonceOffset + kWrapNonceSize == kWrapHeaderSize);

// block XOR pad byte, over the whole HMAC block.
void xor_pad(const SecretArray<kHmacBlock>& block, std::uint8_t pad,
             SecretArray<kHmacBlock>& out) noexcept {
    for (std::size_t i = 0; i < kHmacBlock; ++i) out[i] = static_cast<std::uint8_t>(block[i] ^ pad);
}

}  // namespace

void hmac_sha3_256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                   std::span<std::uint8_t, 32> out) noexcept {
    SecretArray<kHmacBlock> block;  // the key, zero-padded to the block size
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

    xor_pad(block, kOuterPad, pad);
    Sha3_256 outer;
    outer.update(pad.span());
    outer.update(inner_digest.span());
    outer.finish(out);
}

void derive_wrap_key(std::span<const std::uint8_t> password,
                     std::span<const std::uint8_t, kWrapSaltSize> salt,
                     std::span<std::uint8_t, 32> out) noexcept {
    // Extract: PRK = HMAC(salt, IKM).
    SecretArray<32> prk;
    hmac_sha3_256(salt, password, prk.span());
    // Expand, first and only block: T(1) = HMAC(PRK, info || 0x01).
    SecretArray<kWrapLabel.size() + 1> info_block;
    std::copy(kWrapLabel.begin(), kWrapLabel.end(), info_block.data());
    info_block[kWrapLabel.size()] = 0x01;
    hmac_sha3_256(prk.span(), info_block.span(), out);
}

std::size_t wrapped_blob_size(SecurityLevel level) noexcept {
    return kWrapMinBlobSize + secret_key_size(level);
}

}  // namespace korvix
