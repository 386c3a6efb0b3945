// Backend choice for the multi-way permutations, and their portable form:
// each state de-interleaved, permuted by keccak_f1600 and written back.
#include "keccak/keccak_x4.hpp"

#include <atomic>

#include "base/cpu.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "keccak/keccak_backends.hpp"

namespace korvix {
namespace {

template <std::size_t W>
void permute_portable(KeccakMulti<W>& s, unsigned active) noexcept {
    Wiped<std::array<std::uint64_t, 25>> one;  // the states may hold secrets
    for (std::size_t w = 0; w < W; ++w) {
        if (((active >> w) & 1u) == 0) continue;
        for (std::size_t i = 0; i < 25; ++i) one.v[i] = s.lanes[i][w];
        keccak_f1600_portable(one.v);
        for (std::size_t i = 0; i < 25; ++i) s.lanes[i][w] = one.v[i];
    }
}

KeccakBackend best_backend() noexcept {
    if (keccak_backend_available(KeccakBackend::Avx512)) return KeccakBackend::Avx512;
    if (keccak_backend_available(KeccakBackend::Avx2)) return KeccakBackend::Avx2;
    return KeccakBackend::Portable;
}

// Chosen on first use; set_keccak_backend may change it later.
std::atomic<KeccakBackend>& current() noexcept {
    static std::atomic<KeccakBackend> backend{best_backend()};
    return backend;
}

}  // namespace

bool keccak_backend_available(KeccakBackend b) noexcept {
#if defined(__x86_64__)
    const CpuFeatures& f = cpu_features();
    switch (b) {
        case KeccakBackend::Portable: return true;
        case KeccakBackend::Avx2: return f.avx2;
        case KeccakBackend::Avx512: return f.avx512;
    }
    return false;
#else
    return b == KeccakBackend::Portable;
#endif
}

KeccakBackend keccak_backend() noexcept { return current().load(std::memory_order_relaxed); }

bool set_keccak_backend(KeccakBackend b) noexcept {
    if (!keccak_backend_available(b)) return false;
    current().store(b, std::memory_order_relaxed);
    return true;
}

void keccak_f1600_x4(KeccakX4& s, unsigned active) noexcept {
    switch (keccak_backend()) {
#if defined(__x86_64__)
        case KeccakBackend::Avx512: return detail::keccak_f1600_x4_avx512(s);
        case KeccakBackend::Avx2: return detail::keccak_f1600_x4_avx2(s);
#endif
        default: return permute_portable(s, active);
    }
}

// Eight states: one zmm pass with AVX-512, else two four-way passes through
// a four-state view of each half that has an active state.
void keccak_f1600_x8(KeccakX8& s, unsigned active) noexcept {
#if defined(__x86_64__)
    if (keccak_backend() == KeccakBackend::Avx512) return detail::keccak_f1600_x8_avx512(s);
#endif
    if (keccak_backend() == KeccakBackend::Portable) return permute_portable(s, active);
    Wiped<KeccakX4> half;
    for (std::size_t h = 0; h < 2; ++h) {
        if (((active >> (4 * h)) & 0xFu) == 0) continue;
        for (std::size_t i = 0; i < 25; ++i) {
            for (std::size_t w = 0; w < 4; ++w) half.v.lanes[i][w] = s.lanes[i][4 * h + w];
        }
        keccak_f1600_x4(half.v);
        for (std::size_t i = 0; i < 25; ++i) {
            for (std::size_t w = 0; w < 4; ++w) s.lanes[i][4 * h + w] = half.v.lanes[i][w];
        }
    }
}

// AVX2 transposes where the backend has them (x86 is little-endian, so the
// lanes are stored as they are), whole lanes one by one otherwise.
template <std::size_t W>
void extract_words(const KeccakMulti<W>& s, std::size_t words,
                   const std::array<std::span<std::uint8_t>, W>& out) noexcept {
#if defined(__x86_64__)
    if (keccak_backend() != KeccakBackend::Portable) {
        for (std::size_t half = 0; half < W; half += 4) {
            const std::array<std::uint8_t*, 4> quad{out[half].data(), out[half + 1].data(), out[half + 2].data(),
                                                    out[half + 3].data()};
            detail::keccak_extract_words_avx2(s.lanes[0].data() + half, W, words, quad.data());
        }
        return;
    }
#endif
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t i = 0; i < words; ++i) store_le64(out[w].data() + 8 * i, s.lanes[i][w]);
    }
}

void keccak_extract_words(const KeccakX4& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 4>& out) noexcept {
    extract_words(s, words, out);
}

void keccak_extract_words(const KeccakX8& s, std::size_t words,
                          const std::array<std::span<std::uint8_t>, 8>& out) noexcept {
    extract_words(s, words, out);
}

}  // namespace korvix
