// Engine-only timings of the classical primitives, without Python: X25519
// (each ladder backend, the fixed-base comb), SHA-256 (each compression
// backend) and HMAC/HKDF-SHA-256, in nanoseconds and in time-stamp-counter
// cycles (x86; the TSC ticks at the nominal clock). Each figure is the best of
// several rounds, so noise from other processes only makes figures worse.
//
//     bench/engine/run.sh          (builds with -DKORVIX_BENCH=ON, then runs)
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_timing.hpp"
#include "sha2/hmac_sha256.hpp"
#include "sha2/sha256_backends.hpp"
#include "x25519/x25519_backends.hpp"

namespace {

using korvix::bench::Timing;

// Per call of f: the best of `rounds` rounds of `calls` calls.
template <class F>
Timing best(F&& f, int calls, int rounds = 21) {
    return korvix::bench::best_per_call(f, calls, rounds);
}

volatile std::uint8_t g_sink;

}  // namespace

int main() {
    std::array<std::uint8_t, 32> k{7}, u{9}, out{};
    std::printf("%-36s %12s %12s\n", "operation", "ns", "cycles");
    korvix::BackendChoice& ladders = korvix::x25519::detail::x25519_dispatch;
    for (std::size_t i = 0; i < ladders.size(); ++i) {
        if (!ladders.force_index(i)) continue;  // this CPU cannot run it
        const Timing t = best(
            [&] {
                korvix::x25519::scalarmult(k, u, out);
                g_sink = out[0];
            },
            200);
        std::printf("x25519 ladder, %-21s %12.0f %12.0f\n", ladders.name(i), t.ns, t.cycles);
    }
    const Timing base = best(
        [&] {
            korvix::x25519::scalarmult_base(k, out);
            g_sink = out[0];
        },
        400);
    std::printf("%-36s %12.0f %12.0f\n", "x25519 fixed base (comb)", base.ns, base.cycles);

    std::vector<std::uint8_t> data(16 << 10, 0x5A);
    korvix::BackendChoice& shas = korvix::sha2_detail::sha256_dispatch;
    for (std::size_t i = 0; i < shas.size(); ++i) {
        if (!shas.force_index(i)) continue;
        const Timing t = best(
            [&] {
                korvix::Sha256 h;
                h.update(data);
                h.finish(out);
                g_sink = out[0];
            },
            50);
        std::printf("sha256 16 KiB, %-21s %12.0f %9.2f/B\n", shas.name(i), t.ns,
                    t.cycles / static_cast<double>(data.size()));
    }
    shas.force_index(shas.best_index(korvix::cpu_features()));
    const Timing mac = best(
        [&] {
            korvix::hmac_sha256(k, std::span(data).first(64), out);
            g_sink = out[0];
        },
        2000);
    std::printf("%-36s %12.0f %12.0f\n", "hmac_sha256 64 B", mac.ns, mac.cycles);
    const Timing kdf = best(
        [&] {
            (void)korvix::hkdf_sha256(k, u, u, out);
            g_sink = out[0];
        },
        2000);
    std::printf("%-36s %12.0f %12.0f\n", "hkdf_sha256 32 B -> 32 B", kdf.ns, kdf.cycles);
    return 0;
}
