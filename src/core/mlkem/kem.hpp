// ML-KEM key generation, encapsulation and decapsulation (FIPS 203,
// Algorithms 16 to 21), at the three parameter sets of params.hpp.
//
// Inputs are validated by length only: key contents are never checked (no
// modulus check, no hash check); 12-bit fields of 3329 and above are used
// reduced modulo q. Secrets held on the way (d, z, m, sigma, r, K'/r', m',
// the secret polynomials) are wiped before every return.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "mlkem/params.hpp"

namespace korvix {

struct KeyPairBytes {
    std::vector<std::uint8_t> public_key;  // 384k + 32 bytes: encoded t-hat || rho
    std::vector<std::uint8_t> secret_key;  // 768k + 96 bytes: s-hat || public key || H(pk) || z
};

// ML-KEM.KeyGen (Algorithm 19): d then z from the OS generator, in two
// requests; no second request if the first fails (Rng error). d, z wiped.
[[nodiscard]] Result<KeyPairBytes> keygen(SecurityLevel level) noexcept;

// ML-KEM.KeyGen_internal (Algorithm 16). Never fails.
KeyPairBytes keygen_internal(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z,
                             SecurityLevel level) noexcept;

// ML-KEM.Encaps (Algorithm 20). Precondition: capsule_out.size() ==
// capsule_size(level). Fails with "encryption key has incorrect size" when the
// key length is not 384k + 32, then with Rng if m cannot be drawn. m wiped.
[[nodiscard]] Status encaps(std::span<const std::uint8_t> public_key, SecurityLevel level,
                            std::span<std::uint8_t, 32> shared_secret_out,
                            std::span<std::uint8_t> capsule_out) noexcept;

// ML-KEM.Encaps_internal (Algorithm 17) with the caller's m, behind a length
// check ("encryption key publica tiene tamano incorrecto"). Same precondition
// on capsule_out.
[[nodiscard]] Status encaps_deterministic(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m,
                                          SecurityLevel level, std::span<std::uint8_t, 32> shared_secret_out,
                                          std::span<std::uint8_t> capsule_out) noexcept;

// ML-KEM.Decaps (Algorithm 21) with implicit rejection. Checks the secret key
// length first ("decapsulation key has incorrect size"), then the capsule
// length ("capsule has incorrect size"); any capsule of the right length
// yields 32 bytes: K' if it re-encrypts identically, else J(z || capsule).
[[nodiscard]] Status decaps(std::span<const std::uint8_t> capsule, std::span<const std::uint8_t> secret_key,
                            SecurityLevel level, std::span<std::uint8_t, 32> shared_secret_out) noexcept;

}  // namespace korvix
