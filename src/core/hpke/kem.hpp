// The KEM half of HPKE, behind one switch on the KEM id. Preconditions (the
// callers in hpke.cpp check them): every key, enc and ephemeral input has
// the KEM's size; sender_sk / sender_pk only with the X25519 KEM.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "hpke/hpke.hpp"

namespace korvix::hpke::detail {

using Bytes = std::span<const std::uint8_t>;

// GenerateKeyPair: Nsk bytes from the OS generator, then their public key.
[[nodiscard]] Status kem_generate(KemId kem, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept;
void kem_public_key(KemId kem, Bytes sk, std::span<std::uint8_t> pk) noexcept;
void kem_derive(KemId kem, Bytes ikm, std::span<std::uint8_t> sk, std::span<std::uint8_t> pk) noexcept;
// Encap / AuthEncap; an empty `ephemeral` draws the randomness.
[[nodiscard]] Status kem_encap(KemId kem, Bytes pk_r, Bytes sender_sk, Bytes ephemeral, std::span<std::uint8_t> enc,
                               std::span<std::uint8_t, 32> shared_secret) noexcept;
// Decap / AuthDecap.
[[nodiscard]] Status kem_decap(KemId kem, Bytes enc, Bytes sk_r, Bytes sender_pk,
                               std::span<std::uint8_t, 32> shared_secret) noexcept;
bool kem_is_mlkem(KemId kem) noexcept;

}  // namespace korvix::hpke::detail
