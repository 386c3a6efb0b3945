#include "mlkem/kpke.hpp"

#include <algorithm>
#include <array>

#include "base/ct.hpp"
#include "base/secure.hpp"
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

// Matrix-vector product in the NTT domain, one entry of A-hat at a time:
// out = base + sum_j A[row][j] * v_j (or A[j][row] with `transposed`), where
// A[i][j] = sample_ntt(rho, j, i). The matrix is sampled afresh on every call.
template <std::size_t K>
void matrix_row_times_vector(Seed rho, std::size_t row, bool transposed, const PolyVec<K>& v,
                             const Polynomial* base, Polynomial& out) noexcept {
    Wiped<NttAccumulator> acc;
    if (base != nullptr) accumulator_init(*base, acc.v);
    Polynomial a;
    for (std::size_t j = 0; j < K; ++j) {
        const auto r = static_cast<std::uint8_t>(row), c = static_cast<std::uint8_t>(j);
        if (transposed) {
            sample_ntt(rho, r, c, a);  // A[j][row]
        } else {
            sample_ntt(rho, c, r, a);  // A[row][j]
        }
        basemul_accumulate(a, v[j], acc.v);
    }
    accumulator_reduce(acc.v, out);
}

template <std::size_t K>
void inner_product(const PolyVec<K>& a, const PolyVec<K>& b, Polynomial& out) noexcept {
    inner_product_ntt(std::span<const Polynomial>(a), std::span<const Polynomial>(b), out);
}

// FIPS 203 Algorithm 13.
template <std::size_t K>
void keygen_k(Seed d, std::span<std::uint8_t> public_key, std::span<std::uint8_t> dk_pke) noexcept {
    constexpr ParamSet p = kParams<K>;
    SecretArray<33> seed;  // d || k
    std::copy_n(d.data(), 32, seed.data());
    seed[32] = static_cast<std::uint8_t>(K);
    std::array<std::uint8_t, 32> rho;
    SecretArray<32> sigma;
    hash_g(seed.span(), rho, sigma.span());
    ct::declassify(rho.data(), rho.size());  // public: A is sampled from it by rejection

    Wiped<PolyVec<K>> s, e;
    for (std::size_t i = 0; i < K; ++i) {
        sample_poly_cbd(sigma.span(), static_cast<std::uint8_t>(i), p.eta1, s.v[i]);
    }
    for (std::size_t i = 0; i < K; ++i) {
        sample_poly_cbd(sigma.span(), static_cast<std::uint8_t>(K + i), p.eta1, e.v[i]);
    }
    for (std::size_t i = 0; i < K; ++i) {
        ntt(s.v[i]);
        ntt(e.v[i]);
    }
    // t-hat_i = e-hat_i + sum_j A[i][j] * s-hat_j (A used as generated).
    PolyVec<K> t;
    for (std::size_t i = 0; i < K; ++i) matrix_row_times_vector<K>(rho, i, false, s.v, &e.v[i], t[i]);

    byte_encode_vec12(t, public_key.first(kPolyBytes * K));
    std::copy(rho.begin(), rho.end(), public_key.begin() + kPolyBytes * K);
    byte_encode_vec12(s.v, dk_pke.first(kPolyBytes * K));
}

// FIPS 203 Algorithm 14.
template <std::size_t K>
void encrypt_k(std::span<const std::uint8_t> public_key, Seed m, Seed r,
               std::span<std::uint8_t> capsule) noexcept {
    constexpr ParamSet p = kParams<K>;
    PolyVec<K> t;
    byte_decode_vec12(public_key, t);
    const Seed rho = public_key.subspan(kPolyBytes * K).first<32>();

    Wiped<PolyVec<K>> y, e1;
    Wiped<Polynomial> e2, u, v, mu;
    for (std::size_t i = 0; i < K; ++i) sample_poly_cbd(r, static_cast<std::uint8_t>(i), p.eta1, y.v[i]);
    for (std::size_t i = 0; i < K; ++i) {
        sample_poly_cbd(r, static_cast<std::uint8_t>(K + i), p.eta2, e1.v[i]);
    }
    sample_poly_cbd(r, static_cast<std::uint8_t>(2 * K), p.eta2, e2.v);
    for (std::size_t i = 0; i < K; ++i) ntt(y.v[i]);

    // u_i = NTT^-1(sum_j A[j][i] * y-hat_j) + e1_i, compressed to du bits.
    constexpr std::size_t c1_poly_bytes = 32 * p.du;
    for (std::size_t i = 0; i < K; ++i) {
        matrix_row_times_vector<K>(rho, i, true, y.v, nullptr, u.v);
        ntt_inverse(u.v);
        poly_add(u.v, e1.v[i], u.v);
        compress_encode(u.v, p.du, capsule.subspan(c1_poly_bytes * i, c1_poly_bytes));
    }
    // v = NTT^-1(t-hat . y-hat) + e2 + mu, compressed to dv bits.
    inner_product<K>(t, y.v, v.v);
    ntt_inverse(v.v);
    poly_add(v.v, e2.v, v.v);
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

void kpke_keygen(std::span<const std::uint8_t, 32> d, const ParamSet& p,
                 std::span<std::uint8_t> public_key_out, std::span<std::uint8_t> dk_pke_out) noexcept {
    switch (p.k) {
        case 2: return keygen_k<2>(d, public_key_out, dk_pke_out);
        case 3: return keygen_k<3>(d, public_key_out, dk_pke_out);
        default: return keygen_k<4>(d, public_key_out, dk_pke_out);
    }
}

void kpke_encrypt(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t, 32> m,
                  std::span<const std::uint8_t, 32> r, const ParamSet& p,
                  std::span<std::uint8_t> capsule_out) noexcept {
    switch (p.k) {
        case 2: return encrypt_k<2>(public_key, m, r, capsule_out);
        case 3: return encrypt_k<3>(public_key, m, r, capsule_out);
        default: return encrypt_k<4>(public_key, m, r, capsule_out);
    }
}

void kpke_decrypt(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> capsule,
                  const ParamSet& p, std::span<std::uint8_t, 32> m_out) noexcept {
    switch (p.k) {
        case 2: return decrypt_k<2>(dk_pke, capsule, m_out);
        case 3: return decrypt_k<3>(dk_pke, capsule, m_out);
        default: return decrypt_k<4>(dk_pke, capsule, m_out);
    }
}

}  // namespace korvix::mlkem
