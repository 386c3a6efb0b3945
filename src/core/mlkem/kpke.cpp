#include "mlkem/kpke.hpp"

#include <algorithm>
#include <array>

#include "base/ct.hpp"
#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "keccak/sha3.hpp"
#include "mlkem/compress.hpp"
#include "mlkem/hash.hpp"
#include "mlkem/ntt.hpp"
#include "mlkem/poly.hpp"
#include "mlkem/sampling.hpp"

namespace korvix::mlkem {
namespace {

// The parameter set with module rank K (2, 3, 4 <-> ML-KEM-512, 768, 1024).
template <std::size_t K>
constexpr ParamSet kParams = params(static_cast<SecurityLevel>(K - 2));

using Seed = std::span<const std::uint8_t, 32>;

// The k x k matrix A-hat (or its transpose), entry (i, j) at index i*k + j.
// It is sampled afresh on every call and is public (it comes from rho).
template <std::size_t K>
using Matrix = std::array<Polynomial, K * K>;

// Matrix-vector product in the NTT domain for one row of a matrix:
// out = base + sum_j row[j] * v_j (base may be null).
template <std::size_t K>
void matrix_row_times_vector(std::span<const Polynomial> row, std::span<const Polynomial, K> v, const Polynomial* base,
                             Polynomial& out) noexcept {
    Wiped<NttAccumulator> acc;
    if (base != nullptr) accumulator_init(*base, acc.v);
    for (std::size_t j = 0; j < K; ++j) basemul_accumulate(row[j], v[j], acc.v);
    accumulator_reduce(acc.v, out);
}

template <std::size_t K>
void inner_product(std::span<const Polynomial, K> a, std::span<const Polynomial, K> b, Polynomial& out) noexcept {
    inner_product_ntt(a, b, out);
}

// FIPS 203 Algorithm 13.
template <std::size_t K>
void keygen_k(Seed d, std::span<std::uint8_t> public_key, std::span<std::uint8_t> dk_pke,
              std::span<std::uint8_t, 32> h) noexcept {
    constexpr ParamSet p = kParams<K>;
    SecretArray<33> seed;  // d || k
    std::copy_n(d.data(), 32, seed.data());
    seed[32] = static_cast<std::uint8_t>(K);
    std::array<std::uint8_t, 32> rho;
    SecretArray<32> sigma;
    hash_g(seed.span(), rho, sigma.span());
    ct::declassify(rho.data(), rho.size());  // public: A is sampled from it by rejection

    // s_i = CBD(PRF(sigma, i)), e_i = CBD(PRF(sigma, K + i)), all with eta1,
    // sampled in the lanes of the matrix's multi-way run.
    Wiped<PolyVec<K>> s, e;
    std::array<NoiseJob, 2 * K> noise;
    for (std::size_t i = 0; i < K; ++i) {
        noise[i] = {&s.v[i], static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(p.eta1)};
        noise[K + i] = {&e.v[i], static_cast<std::uint8_t>(K + i), static_cast<std::uint8_t>(p.eta1)};
    }
    // t-hat_i = e-hat_i + sum_j A[i][j] * s-hat_j (A used as generated).
    // From k = 3 on, the last row of A is sampled while H(public key)
    // absorbs the encoded rows of t-hat before it (with k = 2 one pass
    // samples the whole matrix and the noise, and overlapping would only add
    // passes).
    // bench/engine: ML-KEM-768 key generation 6.4 us with the overlap, 7.1
    // without (AVX-512 Keccak; 10.0 against 10.4 on AVX2).
    constexpr std::size_t overlap_rows = K >= 3 ? 1 : 0;
    constexpr std::size_t early = K * (K - overlap_rows);
    Matrix<K> a;
    generate_matrix(rho, K, std::span(a).first(early), {sigma.span(), noise});
    for (std::size_t i = 0; i < K; ++i) {
        ntt(s.v[i]);
        ntt(e.v[i]);
    }
    PolyVec<K> t;
    const auto encoded_t = public_key.first(kPolyBytes * K);
    const auto row_times_s = [&](std::size_t i) {
        matrix_row_times_vector<K>(std::span(a).subspan(K * i, K), s.v, &e.v[i], t[i]);
        byte_encode_vec12(std::span<const Polynomial>(&t[i], 1), encoded_t.subspan(kPolyBytes * i, kPolyBytes));
    };
    for (std::size_t i = 0; i < K - overlap_rows; ++i) row_times_s(i);
    KeccakState sponge;
    std::size_t absorbed = 0;
    if constexpr (overlap_rows == 1) {
        const auto prefix = encoded_t.first(kPolyBytes * (K - 1));
        generate_matrix_row_with_absorb(rho, K, K - 1, std::span(a).subspan(early, K), prefix, sponge);
        absorbed = prefix.size() - prefix.size() % Sha3_256::kBlockSize;
        row_times_s(K - 1);
    }
    std::copy(rho.begin(), rho.end(), public_key.begin() + kPolyBytes * K);
    sponge_absorb(sponge, Sha3_256::kBlockSize, public_key.subspan(absorbed));
    sponge_finalize(sponge, Sha3_256::kBlockSize, kSha3DomainByte);
    sponge_squeeze(sponge, Sha3_256::kBlockSize, h);
    byte_encode_vec12(s.v, dk_pke.first(kPolyBytes * K));
}

// FIPS 203 Algorithm 14, with A-hat transposed and the noise given (sampled
// from the key's rho and from r).
template <std::size_t K>
void encrypt_k(std::span<const std::uint8_t> public_key, Seed m, EncryptNoise& noise,
               std::span<const Polynomial> a_transposed, std::span<std::uint8_t> capsule) noexcept {
    constexpr ParamSet p = kParams<K>;
    PolyVec<K> t;
    byte_decode_vec12(public_key, t);

    const std::span<Polynomial, K> y(noise.y.data(), K);
    Wiped<Polynomial> u, v, mu;
    for (std::size_t i = 0; i < K; ++i) ntt(y[i]);

    // u_i = NTT^-1(sum_j A[j][i] * y-hat_j) + e1_i, compressed to du bits.
    constexpr std::size_t c1_poly_bytes = 32 * p.du;
    for (std::size_t i = 0; i < K; ++i) {
        matrix_row_times_vector<K>(a_transposed.subspan(K * i, K), y, nullptr, u.v);
        ntt_inverse(u.v);
        poly_add(u.v, noise.e1[i], u.v);
        compress_encode(u.v, p.du, capsule.subspan(c1_poly_bytes * i, c1_poly_bytes));
    }
    // v = NTT^-1(t-hat . y-hat) + e2 + mu, compressed to dv bits.
    inner_product<K>(t, y, v.v);
    ntt_inverse(v.v);
    poly_add(v.v, noise.e2, v.v);
    poly_from_message(m, mu.v);
    poly_add(v.v, mu.v, v.v);
    compress_encode(v.v, p.dv, capsule.subspan(c1_poly_bytes * K, 32 * p.dv));
}

// FIPS 203 Algorithm 15.
template <std::size_t K>
void decrypt_k(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> capsule,
               std::span<std::uint8_t, 32> m) noexcept {
    constexpr ParamSet p = kParams<K>;
    constexpr std::size_t c1_poly_bytes = 32 * p.du;
    PolyVec<K> u;
    for (std::size_t i = 0; i < K; ++i) {
        decode_decompress(capsule.subspan(c1_poly_bytes * i, c1_poly_bytes), p.du, u[i]);
        ntt(u[i]);
    }
    Polynomial v;
    decode_decompress(capsule.subspan(c1_poly_bytes * K, 32 * p.dv), p.dv, v);

    Wiped<PolyVec<K>> s;
    Wiped<Polynomial> w;
    byte_decode_vec12(dk_pke, s.v);
    inner_product<K>(s.v, u, w.v);
    ntt_inverse(w.v);
    poly_sub(v, w.v, w.v);  // w = v - NTT^-1(s-hat . u-hat)
    poly_to_message(w.v, m);
}

}  // namespace

void kpke_keygen(std::span<const std::uint8_t, 32> d, const ParamSet& p, std::span<std::uint8_t> public_key_out,
                 std::span<std::uint8_t> dk_pke_out, std::span<std::uint8_t, 32> h_out) noexcept {
    switch (p.k) {
        case 2: return keygen_k<2>(d, public_key_out, dk_pke_out, h_out);
        case 3: return keygen_k<3>(d, public_key_out, dk_pke_out, h_out);
        default: return keygen_k<4>(d, public_key_out, dk_pke_out, h_out);
    }
}

// y_i = CBD_eta1(PRF(r, i)), e1_i = CBD_eta2(PRF(r, K + i)),
// e2 = CBD_eta2(PRF(r, 2K)).
EncryptNoise::EncryptNoise(const ParamSet& p) noexcept : count_(2 * p.k + 1) {
    for (std::size_t i = 0; i < p.k; ++i) {
        jobs_[i] = {&y[i], static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(p.eta1)};
        jobs_[p.k + i] = {&e1[i], static_cast<std::uint8_t>(p.k + i), static_cast<std::uint8_t>(p.eta2)};
    }
    jobs_[2 * p.k] = {&e2, static_cast<std::uint8_t>(2 * p.k), static_cast<std::uint8_t>(p.eta2)};
}

EncryptNoise::~EncryptNoise() {
    secure_wipe(y.data(), sizeof y);
    secure_wipe(e1.data(), sizeof e1);
    secure_wipe(&e2, sizeof e2);
}

void kpke_encrypt_sampled(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m,
                          EncryptNoise& noise, const ParamSet& p, std::span<const Polynomial> a_transposed,
                          std::span<std::uint8_t> capsule_out) noexcept {
    switch (p.k) {
        case 2: return encrypt_k<2>(public_key, m, noise, a_transposed, capsule_out);
        case 3: return encrypt_k<3>(public_key, m, noise, a_transposed, capsule_out);
        default: return encrypt_k<4>(public_key, m, noise, a_transposed, capsule_out);
    }
}

void kpke_decrypt(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> capsule, const ParamSet& p,
                  std::span<std::uint8_t, 32> m_out) noexcept {
    switch (p.k) {
        case 2: return decrypt_k<2>(dk_pke, capsule, m_out);
        case 3: return decrypt_k<3>(dk_pke, capsule, m_out);
        default: return decrypt_k<4>(dk_pke, capsule, m_out);
    }
}

}  // namespace korvix::mlkem
