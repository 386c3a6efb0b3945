// Engine-only AEAD timings, without Python: cycles per byte (time-stamp
// counter cycles on x86, so at the TSC's nominal rate) and ns per byte of
// sealing with every AES-GCM and ChaCha20-Poly1305 backend this CPU can run,
// and of ChaCha20 and Poly1305 alone. Each figure is the best of several
// rounds, so noise from other processes only makes figures worse.
//
//     bench/engine/run.sh          (builds with -DKORVIX_BENCH=ON, then runs)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace aead = korvix::aead;

struct Cost {
    double ns_per_byte;
    double cycles_per_byte;  // 0 where there is no cycle counter
};

std::uint64_t cycles() noexcept {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// The best of `rounds` rounds of enough calls of f (on `bytes` bytes) to fill ~2 ms.
template <class F>
Cost best(F&& f, std::size_t bytes, int rounds = 15) {
    const int calls = static_cast<int>(std::max<std::size_t>(1, (std::size_t{4} << 20) / (bytes + 256)));
    Cost c{1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const std::uint64_t c0 = cycles();
        for (int i = 0; i < calls; ++i) f();
        const std::uint64_t c1 = cycles();
        const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
        const double n = static_cast<double>(calls) * static_cast<double>(bytes);
        c.ns_per_byte = std::min(c.ns_per_byte, dt.count() / n);
        c.cycles_per_byte = std::min(c.cycles_per_byte, static_cast<double>(c1 - c0) / n);
    }
    return c;
}

constexpr std::size_t kSizes[] = {64, 1024, 16384, 1 << 20};

void row(const char* what, const char* backend, std::size_t size, Cost c) {
    std::printf("%-22s %-9s %8zu %9.3f %9.3f\n", what, backend, size, c.cycles_per_byte, c.ns_per_byte);
}

template <class Key, class Backend>
void bench_seal(const char* what, const char* backend, const Key& key) {
    for (std::size_t size : kSizes) {
        std::vector<std::uint8_t> in(size, 0x5A), out(size);
        const std::uint8_t nonce[12] = {1, 2, 3};
        std::uint8_t tag[16];
        row(what, backend, size, best([&] { (void)key.seal(nonce, {}, in, out, tag); }, size));
    }
}

}  // namespace

int main() {
    std::printf("%-22s %-9s %8s %9s %9s\n", "operation", "backend", "bytes", "cycles/B", "ns/B");
    const std::uint8_t key[32] = {7};
    static constexpr const char* kGcmNames[] = {"portable", "aesni", "vaes512", "armv8"};
    for (const auto b : {aead::GcmBackend::AesNi, aead::GcmBackend::Vaes512, aead::GcmBackend::ArmV8}) {
        if (!aead::backend_available(b)) continue;
        const char* name = kGcmNames[static_cast<unsigned>(b)];
        bench_seal<aead::Aes128Gcm, aead::GcmBackend>("AES-128-GCM seal", name,
                                                     aead::Aes128Gcm(std::span<const std::uint8_t, 16>(key, 16), b));
        bench_seal<aead::Aes256Gcm, aead::GcmBackend>("AES-256-GCM seal", name, aead::Aes256Gcm(key, b));
    }
    static constexpr const char* kChachaNames[] = {"portable", "avx2", "avx512", "avx512ifma", "neon"};
    for (const auto b : {aead::ChachaBackend::Portable, aead::ChachaBackend::Avx2, aead::ChachaBackend::Avx512,
                         aead::ChachaBackend::Avx512Ifma, aead::ChachaBackend::Neon}) {
        if (!aead::chacha_backend_available(b)) continue;
        const char* name = kChachaNames[static_cast<unsigned>(b)];
        bench_seal<aead::ChaCha20Poly1305, aead::ChachaBackend>("ChaCha20-Poly1305 seal", name,
                                                                aead::ChaCha20Poly1305(key, b));
        for (std::size_t size : kSizes) {
            std::vector<std::uint8_t> in(size, 0x5A), out(size);
            const std::uint8_t nonce[12] = {1, 2, 3};
            std::uint8_t tag[16];
            row("ChaCha20 alone", name, size, best([&] { aead::chacha20_xor(key, 1, nonce, in, out, b); }, size));
            row("Poly1305 alone", name, size, best([&] { aead::poly1305_mac(key, in, tag, b); }, size));
        }
    }
    return 0;
}
