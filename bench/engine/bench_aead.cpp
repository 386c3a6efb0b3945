// Engine-only AEAD timings, without Python: cycles per byte (time-stamp
// counter cycles on x86, so at the TSC's nominal rate) and ns per byte of
// sealing with every AES-GCM and ChaCha20-Poly1305 backend this CPU can run,
// and of ChaCha20 and Poly1305 alone; then AES-256-GCM seal beside open. Each
// figure is the best of several rounds, so noise from other processes only
// makes figures worse. Backend names as arguments (aesni, vaes256, avx2, ...)
// restrict the run to those.
//
//     bench/engine/run.sh                      (builds with -DKORVIX_BENCH=ON, then runs)
//     bench/engine/build/bench_aead aesni vaes256
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "bench_timing.hpp"

namespace {

namespace aead = korvix::aead;

struct Cost {
    double ns_per_byte;
    double cycles_per_byte;  // 0 where there is no cycle counter
};

// The best of `rounds` rounds of enough calls of f (on `bytes` bytes) to fill ~2 ms.
template <class F>
Cost best(F&& f, std::size_t bytes, int rounds = 15) {
    const int calls = static_cast<int>(std::max<std::size_t>(1, (std::size_t{4} << 20) / (bytes + 256)));
    const korvix::bench::Timing t = korvix::bench::best_per_call(f, calls, rounds);
    const auto n = static_cast<double>(bytes);
    return {t.ns / n, t.cycles / n};
}

constexpr std::size_t kSizes[] = {64, 1024, 16384, 65536, 1 << 20};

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

template <class Key>
void bench_open(const char* what, const char* backend, const Key& key) {
    for (std::size_t size : kSizes) {
        std::vector<std::uint8_t> in(size, 0x5A), sealed(size), out(size);
        const std::uint8_t nonce[12] = {1, 2, 3};
        std::uint8_t tag[16];
        (void)key.seal(nonce, {}, in, sealed, tag);
        row(what, backend, size, best([&] { (void)key.open(nonce, {}, sealed, tag, out); }, size));
    }
}

// Seal beside open of the same hot buffer, their rounds interleaved so that a
// change of load hits both: the ratio is seal time over open time.
void bench_seal_open(const char* backend, const aead::Aes256Gcm& key) {
    for (std::size_t size : {std::size_t{1024}, std::size_t{16384}, std::size_t{65536}, std::size_t{1} << 20}) {
        std::vector<std::uint8_t> pt(size, 0x5A), ct(size), back(size);
        const std::uint8_t nonce[12] = {1, 2, 3};
        std::uint8_t tag[16];
        Cost seal{1e300, 1e300}, open{1e300, 1e300};
        for (int r = 0; r < 15; ++r) {
            const Cost s = best([&] { (void)key.seal(nonce, {}, pt, ct, tag); }, size, 1);
            const Cost o = best([&] { (void)key.open(nonce, {}, ct, tag, back); }, size, 1);
            seal.ns_per_byte = std::min(seal.ns_per_byte, s.ns_per_byte);
            open.ns_per_byte = std::min(open.ns_per_byte, o.ns_per_byte);
        }
        std::printf("%-22s %-9s %8zu %9.3f %9.3f %9.3f\n", "AES-256-GCM seal/open", backend, size, seal.ns_per_byte,
                    open.ns_per_byte, seal.ns_per_byte / open.ns_per_byte);
    }
}

// The accelerated AES-GCM backends, and the ChaCha20-Poly1305 ones, by name.
template <class Backend>
struct Named {
    Backend backend;
    const char* name;
};
constexpr Named<aead::GcmBackend> kGcm[] = {{aead::GcmBackend::AesNi, "aesni"},
                                            {aead::GcmBackend::Vaes256, "vaes256"},
                                            {aead::GcmBackend::Vaes512, "vaes512"},
                                            {aead::GcmBackend::ArmV8, "armv8"}};
constexpr Named<aead::ChachaBackend> kChacha[] = {
    {aead::ChachaBackend::Portable, "portable"},       {aead::ChachaBackend::Avx2, "avx2"},
    {aead::ChachaBackend::Avx2OnePass, "avx2onepass"}, {aead::ChachaBackend::Avx512, "avx512"},
    {aead::ChachaBackend::Avx512Ifma, "avx512ifma"},   {aead::ChachaBackend::Neon, "neon"}};

// Whether the command line asks for backend `name`: it names none, or this one.
bool wanted(const char* name, int argc, char** argv) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-22s %-9s %8s %9s %9s\n", "operation", "backend", "bytes", "cycles/B", "ns/B");
    const std::uint8_t key[32] = {7};
    const auto gcm_wanted = [&](const Named<aead::GcmBackend>& e) {
        return aead::backend_available(e.backend) && wanted(e.name, argc, argv);
    };
    for (const auto& e : kGcm) {
        if (!gcm_wanted(e)) continue;
        bench_seal<aead::Aes128Gcm, aead::GcmBackend>(
            "AES-128-GCM seal", e.name, aead::Aes128Gcm(std::span<const std::uint8_t, 16>(key, 16), e.backend));
        bench_seal<aead::Aes256Gcm, aead::GcmBackend>("AES-256-GCM seal", e.name, aead::Aes256Gcm(key, e.backend));
    }
    std::printf("\n%-22s %-9s %8s %9s %9s %9s\n", "operation", "backend", "bytes", "seal ns/B", "open ns/B", "ratio");
    for (const auto& e : kGcm) {
        if (gcm_wanted(e)) bench_seal_open(e.name, aead::Aes256Gcm(key, e.backend));
    }
    std::printf("\n");
    for (const auto& e : kChacha) {
        const auto b = e.backend;
        if (!aead::chacha_backend_available(b) || !wanted(e.name, argc, argv)) continue;
        const char* name = e.name;
        const aead::ChaCha20Poly1305 chacha(key, b);
        bench_seal<aead::ChaCha20Poly1305, aead::ChachaBackend>("ChaCha20-Poly1305 seal", name, chacha);
        bench_open("ChaCha20-Poly1305 open", name, chacha);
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
