// Engine-only timings, without Python: ns and time-stamp-counter cycles per
// Keccak-f[1600] permutation (single state, and per state in each multi-way
// form) and us and thousands of cycles per ML-KEM
// key generation, encapsulation and decapsulation at each level, for every
// backend this CPU can run. Each figure is the best of several rounds of
// back-to-back calls, so noise from other processes only makes figures worse.
//
//     bench/engine/run.sh          (builds with -DKORVIX_BENCH=ON, then runs)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/dispatch.hpp"
#include "bench_timing.hpp"
#include "keccak/keccak.hpp"
#include "keccak/keccak_backends.hpp"
#include "keccak/keccak_multi.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/kem.hpp"

namespace {

// The best of 31 rounds of `calls` calls (bench_timing.hpp).
template <class F>
korvix::bench::Timing best(F&& f, int calls) {
    return korvix::bench::best_per_call(f, calls, 31);
}

// Keeps results observable so the compiler cannot drop the work.
volatile std::uint64_t g_sink;

// Every backend of each primitive this build has, by the names the dispatch
// gives them (base/dispatch.hpp); those this CPU cannot run are skipped.
korvix::BackendChoice& keccak_choice = korvix::keccak_dispatch;
korvix::BackendChoice& lattice_choice = korvix::mlkem::arith_dispatch;

void bench_permutations() {
    std::printf("%-34s %12s %12s\n", "Keccak-f[1600] (per state)", "ns", "cycles");
    std::array<std::uint64_t, 25> one{};
    one[0] = 1;
    for (std::size_t kb = keccak_choice.size(); kb-- > 0;) {
        if (!keccak_choice.force_index(kb)) continue;
        const char* name = keccak_choice.name(kb);
        korvix::KeccakX4 x4{};
        korvix::KeccakX8 x8{};
        const auto row = [&](const char* form, korvix::bench::Timing t, int states) {
            char label[64];
            std::snprintf(label, sizeof label, "%s, %s", form, name);
            std::printf("%-34s %12.1f %12.0f\n", label, t.ns / states, t.cycles / states);
        };
        row("x1", best([&] { korvix::keccak_f1600(one); }, 1000), 1);
        row("x4", best([&] { korvix::keccak_f1600_x4(x4); }, 1000), 4);
        row("x8", best([&] { korvix::keccak_f1600_x8(x8); }, 500), 8);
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
        const korvix::bench::Timing kg = best([&] { g_sink = korvix::keygen_internal(d, z, level).public_key[0]; }, 40);
        const korvix::bench::Timing enc = best(
            [&] {
                (void)korvix::encaps_deterministic(keys.public_key, m, level, ss, capsule);
                g_sink = ss[0];
            },
            40);
        const korvix::bench::Timing dec = best(
            [&] {
                (void)korvix::decaps(capsule, keys.secret_key, level, ss);
                g_sink = ss[0];
            },
            40);
        std::printf("ML-KEM-%-5u %-9s %-9s %10.2f %10.2f %10.2f %10.1f %10.1f %10.1f\n", korvix::level_value(level),
                    keccak_name, lattice_name, kg.ns / 1000, enc.ns / 1000, dec.ns / 1000, kg.cycles / 1000,
                    enc.cycles / 1000, dec.cycles / 1000);
    }
}

}  // namespace

int main() {
    bench_permutations();
    std::printf("\n%-12s %-9s %-9s %10s %10s %10s %10s %10s %10s\n", "ML-KEM", "keccak", "lattice", "keygen us",
                "encaps us", "decaps us", "kg kcyc", "enc kcyc", "dec kcyc");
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
