// Engine-only timings, without Python: ns per Keccak-f[1600] permutation
// (single state, and per state in each multi-way form) and us per ML-KEM
// key generation, encapsulation and decapsulation at each level, for every
// backend this CPU can run. Each figure is the best of several rounds of
// back-to-back calls, so noise from other processes only makes figures worse.
//
//     bench/engine/run.sh          (builds with -DKORVIX_BENCH=ON, then runs)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "keccak/keccak.hpp"
#include "keccak/keccak_multi.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/kem.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of f: the best of `rounds` rounds of `calls` calls.
template <class F>
double best_ns(F&& f, int calls, int rounds = 31) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
        best = std::min(best, dt.count() / calls);
    }
    return best;
}

// Keeps results observable so the compiler cannot drop the work.
volatile std::uint64_t g_sink;

struct NamedKeccak {
    const char* name;
    korvix::KeccakBackend backend;
};
constexpr std::array<NamedKeccak, 3> kKeccakBackends{{
    {"portable", korvix::KeccakBackend::Portable},
    {"avx2", korvix::KeccakBackend::Avx2},
    {"avx512", korvix::KeccakBackend::Avx512},
}};

// Lattice arithmetic backends (NTT, base-case products, CBD, compression).
// Only the engine's own choice for now; when the engine gains a forcing hook
// for them, list each one here with a function that selects it.
struct NamedLattice {
    const char* name;
    bool (*select)();
};
constexpr std::array<NamedLattice, 4> kLatticeBackends{{
    {"portable", [] { return korvix::mlkem::set_arith_backend(korvix::mlkem::ArithBackend::Portable); }},
    {"avx2", [] { return korvix::mlkem::set_arith_backend(korvix::mlkem::ArithBackend::Avx2); }},
    {"avx512", [] { return korvix::mlkem::set_arith_backend(korvix::mlkem::ArithBackend::Avx512); }},
    {"neon", [] { return korvix::mlkem::set_arith_backend(korvix::mlkem::ArithBackend::Neon); }},
}};

void bench_permutations() {
    std::printf("%-34s %12s\n", "Keccak-f[1600] (ns per state)", "ns");
    std::array<std::uint64_t, 25> one{};
    one[0] = 1;
    for (const auto& kb : kKeccakBackends) {
        if (!korvix::set_keccak_backend(kb.backend)) continue;
        korvix::KeccakX4 x4{};
        korvix::KeccakX8 x8{};
        char label[64];
        std::snprintf(label, sizeof label, "x1, %s", kb.name);
        std::printf("%-34s %12.1f\n", label, best_ns([&] { korvix::keccak_f1600(one); }, 1000));
        std::snprintf(label, sizeof label, "x4, %s", kb.name);
        std::printf("%-34s %12.1f\n", label, best_ns([&] { korvix::keccak_f1600_x4(x4); }, 1000) / 4);
        std::snprintf(label, sizeof label, "x8, %s", kb.name);
        std::printf("%-34s %12.1f\n", label, best_ns([&] { korvix::keccak_f1600_x8(x8); }, 500) / 8);
        g_sink = one[0] ^ x4.lanes[0][0] ^ x8.lanes[0][0];
    }
}

void bench_kem(const char* keccak_name, const char* lattice_name) {
    using korvix::SecurityLevel;
    const std::array<std::uint8_t, 32> d{1}, z{2}, m{3};
    for (SecurityLevel level : {SecurityLevel::MlKem512, SecurityLevel::MlKem768, SecurityLevel::MlKem1024}) {
        const korvix::KeyPairBytes keys = korvix::keygen_internal(d, z, level);
        std::vector<std::uint8_t> capsule(korvix::capsule_size(level));
        std::array<std::uint8_t, 32> ss{};
        const double kg = best_ns([&] { g_sink = korvix::keygen_internal(d, z, level).public_key[0]; }, 40);
        const double enc = best_ns([&] {
            (void)korvix::encaps_deterministic(keys.public_key, m, level, ss, capsule);
            g_sink = ss[0];
        }, 40);
        const double dec = best_ns([&] {
            (void)korvix::decaps(capsule, keys.secret_key, level, ss);
            g_sink = ss[0];
        }, 40);
        std::printf("ML-KEM-%-5u %-9s %-9s %10.2f %10.2f %10.2f\n", korvix::level_value(level), keccak_name,
                    lattice_name, kg / 1000, enc / 1000, dec / 1000);
    }
}

}  // namespace

int main() {
    bench_permutations();
    std::printf("\n%-12s %-9s %-9s %10s %10s %10s\n", "ML-KEM (us)", "keccak", "lattice", "keygen", "encaps",
                "decaps");
    for (const auto& lb : kLatticeBackends) {
        if (!lb.select()) continue;
        for (const auto& kb : kKeccakBackends) {
            if (!korvix::set_keccak_backend(kb.backend)) continue;
            bench_kem(kb.name, lb.name);
        }
    }
    return 0;
}
