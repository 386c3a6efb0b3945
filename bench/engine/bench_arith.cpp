// Lattice arithmetic per backend: ns per NTT, inverse NTT, base-case product
// accumulation, compress_encode (d = 10), CBD (eta = 2) and the rest of the
// vectorised functions, then whole key generation, encapsulation and
// decapsulation in us per level, each backend forced in turn; the ratios
// are portable / AVX2 and AVX2 / "avx512" (the AVX2 table with the VBMI2
// rejection parser, the default where available). Last, the transforms and
// products on 512-bit registers (ntt_avx512.cpp, bench only: faster alone,
// never chosen because whole operations measured slower with them) against
// AVX2's.
//
// Build and run from the repository root (the whole engine, no Python):
//   bench/engine/run.sh (with bench_engine), or by hand:
//   g++ -O3 -std=c++20 -fno-exceptions -fno-rtti -Isrc/core -o /tmp/bench_arith
//       bench/engine/bench_arith.cpp bench/engine/ntt_avx512.cpp $(find src/core -name '*.cpp') && /tmp/bench_arith
// (one command line).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "mlkem/arith.hpp"
#include "mlkem/cbd.hpp"
#include "mlkem/compress.hpp"
#include "mlkem/kem.hpp"
#include "mlkem/ntt.hpp"

namespace korvix::mlkem::detail::avx512 {  // ntt_avx512.cpp
void ntt(Polynomial& f) noexcept;
void ntt_inverse(Polynomial& f) noexcept;
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept;
}  // namespace korvix::mlkem::detail::avx512

namespace {

using namespace korvix;
using namespace korvix::mlkem;

volatile std::uint32_t g_sink;

// ns per call of `reps` calls.
template <class Fn>
double run_ns(std::size_t reps, Fn& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < reps; ++i) fn();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps);
}

std::uint64_t g_state = 0x9E3779B97F4A7C15u;
std::uint32_t next_random() {
    g_state ^= g_state << 13;
    g_state ^= g_state >> 7;
    g_state ^= g_state << 17;
    return static_cast<std::uint32_t>(g_state);
}

Polynomial random_poly() {
    Polynomial f;
    for (auto& x : f.c) x = static_cast<FieldElement>(next_random() % kQ);
    return f;
}

const ArithBackend kBackends[] = {ArithBackend::Portable, ArithBackend::Avx2, ArithBackend::Avx512, ArithBackend::Neon};
const char* const kBackendNames[] = {"portable", "avx2", "avx512", "neon"};
static_assert(std::size(kBackends) == kArithBackendCount && std::size(kBackendNames) == kArithBackendCount);

struct Row {
    const char* name;
    double ns[kArithBackendCount];
};

// Best of 41 short runs per backend, the backends taking turns so that the
// load of a shared machine falls on all of them alike; the minimum is a run
// nobody interrupted.
template <class Fn>
Row measure(const char* name, std::size_t reps, Fn&& fn) {
    Row r{name, {}};
    for (int run = 0; run < 41; ++run) {
        for (unsigned b = 0; b < kArithBackendCount; ++b) {
            if (!set_arith_backend(kBackends[b])) continue;
            const double ns = run_ns(reps, fn);
            if (run == 0 || ns < r.ns[b]) r.ns[b] = ns;
        }
    }
    return r;
}

void print(const Row& r, const char* unit, double scale) {
    std::printf("%-32s", r.name);
    for (unsigned b = 0; b < kArithBackendCount; ++b) std::printf(" %10.2f", r.ns[b] / scale);
    auto ratio = [&](unsigned a, unsigned b) { return r.ns[b] > 0 ? r.ns[a] / r.ns[b] : 0.0; };
    std::printf("  %8.2fx %8.2fx  %s\n", ratio(0, 1), ratio(1, 2), unit);
}

void header(const char* title) {
    std::printf("\n%-32s", title);
    for (const char* n : kBackendNames) std::printf(" %10s", n);
    std::printf("  %9s %9s\n", "port/avx2", "avx2/512");
}

void arithmetic() {
    header("function (ns per call)");
    Polynomial f = random_poly(), g = random_poly(), h;
    NttAccumulator acc{};
    std::array<std::uint8_t, 384> bytes{};
    for (auto& x : bytes) x = static_cast<std::uint8_t>(next_random());
    auto keep = [&] { g_sink = g_sink + f.c[7] + h.c[3] + static_cast<std::uint16_t>(acc[5]) + bytes[1]; };
    print(measure("ntt", 10000, [&] { ntt(f); }), "ns", 1);
    print(measure("ntt_inverse", 10000, [&] { ntt_inverse(f); }), "ns", 1);
    print(measure("basemul_accumulate", 10000, [&] { basemul_accumulate(f, g, acc); }), "ns", 1);
    print(measure("accumulator_reduce", 10000, [&] { accumulator_reduce(acc, h); }), "ns", 1);
    print(measure("compress_encode d=10", 10000, [&] { compress_encode(g, 10, std::span(bytes).first(320)); }), "ns",
          1);
    print(measure("compress_encode d=4", 10000, [&] { compress_encode(g, 4, std::span(bytes).first(128)); }), "ns", 1);
    print(measure("decode_decompress d=10", 10000, [&] { decode_decompress(std::span(bytes).first(320), 10, h); }),
          "ns", 1);
    print(measure("compress_encode d=11", 10000, [&] { compress_encode(g, 11, std::span(bytes).first(352)); }), "ns",
          1);
    print(measure("decode_decompress d=11", 10000, [&] { decode_decompress(std::span(bytes).first(352), 11, h); }),
          "ns", 1);
    print(measure("decode_decompress d=5", 10000, [&] { decode_decompress(std::span(bytes).first(160), 5, h); }), "ns",
          1);
    print(measure("cbd_eta2", 10000, [&] { cbd_eta2(std::span(bytes).first<128>(), h); }), "ns", 1);
    print(measure("cbd_eta3", 10000, [&] { cbd_eta3(std::span(bytes).first<192>(), h); }), "ns", 1);
    print(measure("poly_to_message", 10000, [&] { poly_to_message(g, std::span(bytes).first<32>()); }), "ns", 1);
    print(measure("byte_encode d=12", 10000, [&] { byte_encode(g, 12, std::span(bytes)); }), "ns", 1);
    print(measure("byte_decode d=12", 10000, [&] { byte_decode(std::span(bytes), 12, h); }), "ns", 1);
    print(measure("poly_add (not dispatched)", 10000,
                  [&] {
                      poly_add(f, g, h);
                      __asm__ volatile("" : : "r"(&h), "r"(&f) : "memory");
                  }),
          "ns", 1);
    keep();
}

void kem() {
    header("ML-KEM (us per call)");
    std::array<std::uint8_t, 32> d{}, z{}, m{}, ss{};
    for (auto* s : {&d, &z, &m})
        for (auto& x : *s) x = static_cast<std::uint8_t>(next_random());
    const char* names[] = {"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"};
    for (unsigned li = 0; li < 3; ++li) {
        const auto level = static_cast<SecurityLevel>(li);
        const KeyPairBytes keys = keygen_internal(d, z, level);
        std::vector<std::uint8_t> capsule(capsule_size(level));
        char label[64];
        std::snprintf(label, sizeof label, "%s keygen", names[li]);
        print(measure(label, 200, [&] { g_sink = g_sink + keygen_internal(d, z, level).public_key[9]; }), "us", 1000);
        std::snprintf(label, sizeof label, "%s encaps", names[li]);
        print(measure(label, 200, [&] { (void)encaps_deterministic(keys.public_key, m, level, ss, capsule); }), "us",
              1000);
        std::snprintf(label, sizeof label, "%s decaps", names[li]);
        print(measure(label, 200, [&] { (void)decaps(capsule, keys.secret_key, level, ss); }), "us", 1000);
    }
}

#if defined(__x86_64__)
// ns per call, best of 41 runs of `reps`, for two implementations taking turns.
template <class A, class B>
void duel(const char* name, std::size_t reps, A&& a, B&& b) {
    double best_a = 1e300, best_b = 1e300;
    for (int run = 0; run < 41; ++run) {
        best_a = std::min(best_a, run_ns(reps, a));
        best_b = std::min(best_b, run_ns(reps, b));
    }
    std::printf("%-32s %10.2f %10.2f  %8.2fx\n", name, best_a, best_b, best_a / best_b);
}

void transforms_avx512() {
    if (!cpu_features().avx512) return;
    std::printf("\n%-32s %10s %10s  %9s\n", "transforms alone (ns per call)", "avx2", "avx512", "avx2/512");
    Polynomial f = random_poly(), g = random_poly();
    NttAccumulator acc{};
    duel("ntt", 10000, [&] { detail::avx2::ntt(f); }, [&] { detail::avx512::ntt(f); });
    duel("ntt_inverse", 10000, [&] { detail::avx2::ntt_inverse(f); }, [&] { detail::avx512::ntt_inverse(f); });
    duel(
        "basemul_accumulate", 10000, [&] { detail::avx2::basemul_accumulate(f, g, acc); },
        [&] { detail::avx512::basemul_accumulate(f, g, acc); });
    g_sink = g_sink + f.c[1] + static_cast<std::uint16_t>(acc[3]);
}
#endif

}  // namespace

int main() {
    std::printf("backends available:");
    for (unsigned b = 0; b < kArithBackendCount; ++b) {
        if (arith_backend_available(kBackends[b])) std::printf(" %s", kBackendNames[b]);
    }
    std::printf(" (0.00 = not available here)\n");
    arithmetic();
    kem();
#if defined(__x86_64__)
    transforms_avx512();
#endif
    return 0;
}
