// K-PKE, the public-key encryption scheme inside ML-KEM (FIPS 203, section 5).
// Sizes follow params.hpp; nothing here fails or checks key contents.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mlkem/params.hpp"
#include "mlkem/poly.hpp"
#include "mlkem/sampling.hpp"

namespace korvix::mlkem {

// FIPS 203 Algorithm 13, K-PKE.KeyGen. public_key_out: 384k + 32 bytes
// (encoded t-hat || rho); dk_pke_out: 384k bytes (encoded s-hat). Also
// writes H(public key) to h_out, part of it computed while the matrix is
// still being sampled.
void kpke_keygen(std::span<const std::uint8_t, 32> d, const ParamSet& p, std::span<std::uint8_t> public_key_out,
                 std::span<std::uint8_t> dk_pke_out, std::span<std::uint8_t, 32> h_out) noexcept;

// The noise K-PKE.Encrypt draws from its seed r: y (k polynomials, eta1),
// e1 (k, eta2) and e2 (eta2), as the 2k + 1 jobs for sample_poly_cbd_batch
// or a matrix run (sampling.hpp) to fill with seed r. Secret: wiped when it
// goes away.
struct EncryptNoise {
    explicit EncryptNoise(const ParamSet& p) noexcept;
    EncryptNoise(const EncryptNoise&) = delete;
    EncryptNoise& operator=(const EncryptNoise&) = delete;
    ~EncryptNoise();

    std::span<const NoiseJob> jobs() const noexcept { return std::span(jobs_).first(count_); }

    std::array<Polynomial, 4> y, e1;
    Polynomial e2;

private:
    std::array<NoiseJob, 9> jobs_;
    std::size_t count_;
};

// FIPS 203 Algorithm 14, K-PKE.Encrypt, with the transpose of A-hat already
// sampled from the key's rho (generate_matrix_transposed, which encapsulation
// runs beside H(pk)): a_transposed holds its k * k entries; and the noise
// sampled from r (it is used up: y goes to the NTT domain). public_key:
// exactly 384k + 32 bytes (12-bit fields >= q are used reduced); capsule_out:
// 32(du*k + dv) bytes.
void kpke_encrypt_sampled(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m,
                          EncryptNoise& noise, const ParamSet& p, std::span<const Polynomial> a_transposed,
                          std::span<std::uint8_t> capsule_out) noexcept;

// Room for the matrix of any parameter set (k * k <= 16 entries).
using MatrixBuffer = std::array<Polynomial, 16>;

// FIPS 203 Algorithm 15, K-PKE.Decrypt. dk_pke: 384k bytes; capsule:
// 32(du*k + dv) bytes.
void kpke_decrypt(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> capsule, const ParamSet& p,
                  std::span<std::uint8_t, 32> m_out) noexcept;

}  // namespace korvix::mlkem
