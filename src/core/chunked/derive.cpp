// Key derivation and commitment check of chunked encryption; see derive.hpp.
#include "chunked/derive.hpp"

#include <string_view>

#include "base/bytes.hpp"
#include "base/ct.hpp"
#include "base/secure.hpp"
#include "sha2/hmac_sha512.hpp"

namespace korvix::chunked {

namespace {

// The info prefix, then the AEAD's registry name and its zero terminator.
constexpr std::string_view kInfoPrefix = "c2sp.org/chunked-encryption@v1+";
template <std::size_t KeyBytes>
constexpr std::string_view kAeadName = KeyBytes == 16 ? std::string_view("AEAD_AES_128_GCM", 17)
                                                      : std::string_view("AEAD_AES_256_GCM", 17);  // with its 0x00

std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// key || base nonce || commitment of the message: HKDF-Expand-SHA-512 with
// the input key as PRK.
template <std::size_t KeyBytes>
struct Derived {
    SecretArray<KeyBytes + kNonceSize + kCommitmentSize> okm;
    std::span<const std::uint8_t, KeyBytes> key() const noexcept { return okm.span().template first<KeyBytes>(); }
    std::span<const std::uint8_t, kNonceSize> base_nonce() const noexcept {
        return okm.span().template subspan<KeyBytes, kNonceSize>();
    }
    std::span<const std::uint8_t, kCommitmentSize> commitment() const noexcept {
        return okm.span().template last<kCommitmentSize>();
    }
};

template <std::size_t KeyBytes>
Status derive(std::span<const std::uint8_t, KeyBytes> input_key, std::span<const std::uint8_t, kSaltSize> salt,
              std::span<const std::uint8_t> context, Derived<KeyBytes>& out) noexcept {
    const std::span<const std::uint8_t> info[] = {bytes_of(kInfoPrefix), bytes_of(kAeadName<KeyBytes>), salt, context};
    return hkdf_sha512_expand(input_key, info, out.okm.span());
}

}  // namespace

template <std::size_t KeyBytes>
Result<ChunkKey<KeyBytes>> start_sealing(std::span<const std::uint8_t, KeyBytes> input_key,
                                         std::span<const std::uint8_t, kSaltSize> salt,
                                         std::span<const std::uint8_t> context,
                                         std::span<std::uint8_t, kHeaderSize> header) noexcept {
    Derived<KeyBytes> d;
    if (Status st = derive(input_key, salt, context, d); !st.ok()) return st.error();
    copy_bytes(header.template first<kSaltSize>(), salt);
    copy_bytes(header.template last<kCommitmentSize>(), d.commitment());
    return ChunkKey<KeyBytes>(d.key(), d.base_nonce());
}

template <std::size_t KeyBytes>
Result<ChunkKey<KeyBytes>> start_opening(std::span<const std::uint8_t, KeyBytes> input_key,
                                         std::span<const std::uint8_t, kHeaderSize> header,
                                         std::span<const std::uint8_t> context) noexcept {
    Derived<KeyBytes> d;
    if (Status st = derive(input_key, header.template first<kSaltSize>(), context, d); !st.ok()) return st.error();
    std::uint8_t match = ct::ct_eq(d.commitment(), header.template last<kCommitmentSize>());
    ct::declassify(&match, sizeof match);  // the verdict is the caller's to know
    if (match == 0) return decryption_error("the key commitment does not match");
    return ChunkKey<KeyBytes>(d.key(), d.base_nonce());
}

template Result<ChunkKey<16>> start_sealing<16>(std::span<const std::uint8_t, 16>,
                                                std::span<const std::uint8_t, kSaltSize>, std::span<const std::uint8_t>,
                                                std::span<std::uint8_t, kHeaderSize>) noexcept;
template Result<ChunkKey<32>> start_sealing<32>(std::span<const std::uint8_t, 32>,
                                                std::span<const std::uint8_t, kSaltSize>, std::span<const std::uint8_t>,
                                                std::span<std::uint8_t, kHeaderSize>) noexcept;
template Result<ChunkKey<16>> start_opening<16>(std::span<const std::uint8_t, 16>,
                                                std::span<const std::uint8_t, kHeaderSize>,
                                                std::span<const std::uint8_t>) noexcept;
template Result<ChunkKey<32>> start_opening<32>(std::span<const std::uint8_t, 32>,
                                                std::span<const std::uint8_t, kHeaderSize>,
                                                std::span<const std::uint8_t>) noexcept;

}  // namespace korvix::chunked
