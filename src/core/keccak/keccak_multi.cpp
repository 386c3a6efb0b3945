// The Keccak backends' tables and the dispatch between them, and the portable
// multi-way forms: each state de-interleaved, permuted alone and written back.
#include "keccak/keccak_multi.hpp"

#include "base/cpu.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "keccak/keccak_backends.hpp"

namespace korvix {
namespace {

using Lanes = std::array<std::uint64_t, 25>;

// The active states one by one with the single-state permutation F.
template <void (*F)(Lanes&) noexcept, std::size_t W>
void permute_each(KeccakMulti<W>& s, unsigned active) noexcept {
    Wiped<Lanes> one;  // the states may hold secrets
    for (std::size_t w = 0; w < W; ++w) {
        if (((active >> w) & 1u) == 0) continue;
        for (std::size_t i = 0; i < 25; ++i) one.v[i] = s.lanes[i][w];
        F(one.v);
        for (std::size_t i = 0; i < 25; ++i) s.lanes[i][w] = one.v[i];
    }
}

// Whole lanes one by one (any byte order).
template <std::size_t W>
void extract_each(const KeccakMulti<W>& s, std::size_t words,
                  const std::array<std::span<std::uint8_t>, W>& out) noexcept {
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t i = 0; i < words; ++i) store_le64(out[w].data() + 8 * i, s.lanes[i][w]);
    }
}

// Block after block: XOR into the lanes in memory, then F.
template <void (*F)(Lanes&) noexcept>
void absorb_each(Lanes& s, std::size_t rate_words, const std::uint8_t* data, std::size_t blocks) noexcept {
    for (; blocks > 0; --blocks, data += 8 * rate_words) {
        keccak_xor_bytes(s, 0, {data, 8 * rate_words});
        F(s);
    }
}

constexpr KeccakOps kKeccakPortable = {keccak_f1600_portable,
                                       permute_each<keccak_f1600_portable, 4>,
                                       permute_each<keccak_f1600_portable, 8>,
                                       extract_each<4>,
                                       extract_each<8>,
                                       absorb_each<keccak_f1600_portable>};

#if defined(__x86_64__)
void x4_avx2(KeccakX4& s, unsigned) noexcept { detail::keccak_f1600_x4_avx2(detail::x4_view(s)); }
void x4_avx512(KeccakX4& s, unsigned) noexcept { detail::keccak_f1600_x4_avx512(detail::x4_view(s)); }

// Eight states as four-way passes X4 in place, one for each half that has
// an active state.
template <void (*X4)(detail::KeccakX4View) noexcept>
void x8_by_halves(KeccakX8& s, unsigned active) noexcept {
    for (std::size_t h = 0; h < 2; ++h) {
        if (((active >> (4 * h)) & 0xFu) != 0) X4(detail::x4_view(s, h));
    }
}

// One zmm pass, or one ymm pass when the active states are all in one half
// (the sampler's last entries).
void x8_avx512(KeccakX8& s, unsigned active) noexcept {
    if ((active & 0xF0u) == 0 || (active & 0x0Fu) == 0) return x8_by_halves<detail::keccak_f1600_x4_avx512>(s, active);
    detail::keccak_f1600_x8_avx512(s);
}

// AVX2 transposes, 4 x 4 lanes at a time (x86 is little-endian, so the lanes
// are stored as they are).
template <std::size_t W>
void extract_avx2(const KeccakMulti<W>& s, std::size_t words,
                  const std::array<std::span<std::uint8_t>, W>& out) noexcept {
    for (std::size_t q = 0; q < W; q += 4) {
        const std::array<std::uint8_t*, 4> quad{out[q].data(), out[q + 1].data(), out[q + 2].data(), out[q + 3].data()};
        detail::keccak_extract_words_avx2(s.lanes[0].data() + q, W, words, quad.data());
    }
}

constexpr KeccakOps kKeccakAvx2 = {keccak_f1600_portable, x4_avx2,         x8_by_halves<detail::keccak_f1600_x4_avx2>,
                                   extract_avx2<4>,       extract_avx2<8>, absorb_each<keccak_f1600_portable>};
constexpr KeccakOps kKeccakAvx512 = {
    detail::keccak_f1600_x1_avx512, x4_avx512, x8_avx512, extract_avx2<4>, extract_avx2<8>,
    detail::keccak_absorb_x1_avx512};
#endif

#if defined(__aarch64__)
constexpr KeccakOps kKeccakArmSha3 = {keccak_f1600_arm_sha3,
                                      permute_each<keccak_f1600_arm_sha3, 4>,
                                      permute_each<keccak_f1600_arm_sha3, 8>,
                                      extract_each<4>,
                                      extract_each<8>,
                                      absorb_each<keccak_f1600_arm_sha3>};
#endif

constexpr Backend<KeccakOps, KeccakBackend> kKeccakBackends[] = {
#if defined(__x86_64__)
    {KeccakBackend::Avx512, "avx512", [](const CpuFeatures& f) noexcept { return f.avx512; }, &kKeccakAvx512},
    {KeccakBackend::Avx2, "avx2", [](const CpuFeatures& f) noexcept { return f.avx2; }, &kKeccakAvx2},
#endif
#if defined(__aarch64__)
    {KeccakBackend::ArmSha3, "arm_sha3", [](const CpuFeatures& f) noexcept { return f.arm_sha3; }, &kKeccakArmSha3},
#endif
    {KeccakBackend::Portable, "portable", kAnyCpu, &kKeccakPortable},
};

}  // namespace

constinit Dispatch<KeccakOps, KeccakBackend> keccak_dispatch{"keccak", kKeccakBackends};

bool keccak_backend_available(KeccakBackend b) noexcept { return keccak_dispatch.available(b); }

KeccakBackend keccak_backend() noexcept { return keccak_dispatch.id(); }

bool set_keccak_backend(KeccakBackend b) noexcept { return keccak_dispatch.force(b); }

void keccak_f1600_x4(KeccakX4& s, unsigned active) noexcept { keccak_dispatch.ops().f1600_x4(s, active); }

void keccak_f1600_x8(KeccakX8& s, unsigned active) noexcept { keccak_dispatch.ops().f1600_x8(s, active); }

void keccak_extract_words(const KeccakX4& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 4>& out) noexcept {
    keccak_dispatch.ops().extract_x4(s, words, out);
}

void keccak_extract_words(const KeccakX8& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 8>& out) noexcept {
    keccak_dispatch.ops().extract_x8(s, words, out);
}

}  // namespace korvix
