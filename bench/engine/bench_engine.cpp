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

#include "base/dispatch.hpp"
#include "keccak/keccak.hpp"
#include "keccak/keccak_backends.hpp"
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

// Every backend of each primitive this build has, by the names the dispatch
// gives them (base/dispatch.hpp); those this CPU cannot run are skipped.
korvix::BackendChoice& keccak_choice = korvix::keccak_dispatch;
korvix::BackendChoice& lattice_choice = korvix::mlkem::arith_dispatch;

void bench_permutations() {
    std::printf("%-34s %12s\n", "Keccak-f[1600] (ns per state)", "ns");
    std::array<std::uint64_t, 25> one{};
    one[0] = 1;
    for (std::size_t kb = keccak_choice.size(); kb-- > 0;) {
        if (!keccak_choice.force_index(kb)) continue;
        const char* name = keccak_choice.name(kb);
        korvix::KeccakX4 x4{};
        korvix::KeccakX8 x8{};
        char label[64];
        std::snprintf(label, sizeof label, "x1, %s", name);
        std::printf("%-34s %12.1f\n", label, best_ns([&] { korvix::keccak_f1600(one); }, 1000));
        std::snprintf(label, sizeof label, "x4, %s", name);
        std::printf("%-34s %12.1f\n", label, best_ns([&] { korvix::keccak_f1600_x4(x4); }, 1000) / 4);
        std::snprintf(label, sizeof label, "x8, %s", name);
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
    // Portable first (the lists are best first).
    for (std::size_t lb = lattice_choice.size(); lb-- > 0;) {
        if (!lattice_choice.force_index(lb)) continue;
        for (std::size_t kb = keccak_choice.size(); kb-- > 0;) {
            if (!keccak_choice.force_index(kb)) continue;
            bench_kem(keccak_choice.name(kb), lattice_choice.name(lb));
        }
    }
    return 0;
}
