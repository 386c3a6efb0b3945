#include "mlkem/arith.hpp"

#include <atomic>

namespace korvix::mlkem {

namespace detail {

// The entries of a table that the transforms and products fill.
struct TransformOps {
    decltype(ArithOps::ntt) ntt;
    decltype(ArithOps::ntt_inverse) ntt_inverse;
    decltype(ArithOps::accumulator_init) accumulator_init;
    decltype(ArithOps::basemul_accumulate) basemul_accumulate;
    decltype(ArithOps::accumulator_reduce) accumulator_reduce;
};

// Table t with its transforms and products replaced by those of x.
constexpr ArithOps with_transforms(ArithOps t, const TransformOps& x) noexcept {
    t.ntt = x.ntt;
    t.ntt_inverse = x.ntt_inverse;
    t.accumulator_init = x.accumulator_init;
    t.basemul_accumulate = x.basemul_accumulate;
    t.accumulator_reduce = x.accumulator_reduce;
    return t;
}

const ArithOps kPortableArith = {
    portable::ntt,
    portable::ntt_inverse,
    portable::accumulator_init,
    portable::basemul_accumulate,
    portable::accumulator_reduce,
    portable::cbd_eta2,
    portable::cbd_eta3,
    portable::compress_encode,
    portable::decode_decompress,
    portable::poly_from_message,
    portable::poly_to_message,
    portable::encode12,
    portable::decode12,
};

#if defined(__x86_64__)
constexpr ArithOps kAvx2Arith = {
    avx2::ntt,
    avx2::ntt_inverse,
    avx2::accumulator_init,
    avx2::basemul_accumulate,
    avx2::accumulator_reduce,
    avx2::cbd_eta2,
    avx2::cbd_eta3,
    avx2::compress_encode,
    avx2::decode_decompress,
    avx2::poly_from_message,
    avx2::poly_to_message,
    avx2::encode12,
    avx2::decode12,
};

// The AVX2 table with the transforms and products on 512-bit registers.
const ArithOps kAvx512Arith = with_transforms(kAvx2Arith, {avx512::ntt, avx512::ntt_inverse, avx2::accumulator_init,
                                                           avx512::basemul_accumulate, avx2::accumulator_reduce});
#endif

#if defined(__aarch64__)
// The portable table with the transforms and products on Advanced SIMD.
const ArithOps kNeonArith = with_transforms(kPortableArith, {neon::ntt, neon::ntt_inverse, neon::accumulator_init,
                                                            neon::basemul_accumulate, neon::accumulator_reduce});
#endif
}  // namespace detail

namespace {

const ArithOps* table_of(ArithBackend b) noexcept {
#if defined(__x86_64__)
    if (b == ArithBackend::Avx2) return &detail::kAvx2Arith;
    if (b == ArithBackend::Avx512) return &detail::kAvx512Arith;
#endif
#if defined(__aarch64__)
    if (b == ArithBackend::Neon) return &detail::kNeonArith;
#endif
    (void)b;
    return &detail::kPortableArith;
}

// Null until the first call; then the table every call uses.
std::atomic<const ArithOps*> g_table{nullptr};
std::atomic<ArithBackend> g_backend{ArithBackend::Portable};

}  // namespace

// AVX-512 is not chosen: its transforms and products are 20-27% faster than
// AVX2's in isolation, but whole key generation, encapsulation and
// decapsulation measured slower with it (bench/engine/bench_arith.cpp).
ArithBackend choose_arith_backend(const CpuFeatures& cpu) noexcept {
#if defined(__x86_64__)
    if (cpu.avx2) return ArithBackend::Avx2;
#endif
#if defined(__aarch64__)
    return ArithBackend::Neon;  // Advanced SIMD is always there
#endif
    (void)cpu;
    return ArithBackend::Portable;
}

bool arith_backend_available(ArithBackend b) noexcept {
    switch (b) {
        case ArithBackend::Portable: return true;
        case ArithBackend::Avx2:
#if defined(__x86_64__)
            return cpu_features().avx2;
#else
            return false;
#endif
        case ArithBackend::Avx512:
#if defined(__x86_64__)
            return cpu_features().avx2 && cpu_features().avx512;
#else
            return false;
#endif
        case ArithBackend::Neon:
#if defined(__aarch64__)
            return true;
#else
            return false;
#endif
    }
    return false;
}

const ArithOps& arith() noexcept {
    const ArithOps* t = g_table.load(std::memory_order_acquire);
    if (t != nullptr) return *t;
    const ArithBackend b = choose_arith_backend(cpu_features());
    g_backend.store(b, std::memory_order_relaxed);
    t = table_of(b);
    g_table.store(t, std::memory_order_release);
    return *t;
}

ArithBackend current_arith_backend() noexcept {
    (void)arith();
    return g_backend.load(std::memory_order_relaxed);
}

bool set_arith_backend(ArithBackend b) noexcept {
    if (!arith_backend_available(b)) return false;
    g_backend.store(b, std::memory_order_relaxed);
    g_table.store(table_of(b), std::memory_order_release);
    return true;
}

}  // namespace korvix::mlkem
