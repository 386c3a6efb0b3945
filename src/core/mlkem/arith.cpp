/*
 * Assembles the tables of arithmetic functions that the target architecture offers and lets one
 * dispatcher choose among them at run time. Full tables list every operation; partial backends
 * copy a full table and replace some entries. The list of backends pairs each table with the CPU
 * test it needs, and the functions at the end forward to the same dispatcher that arith() reads.
 */
#include "mlkem/arith.hpp"

namespace korvix::mlkem {

namespace detail {

// The entries of a table that the transforms and products fill.
struct TransformOps {
    // Taking the pointer types from ArithOps keeps these signatures in step with the table.
    decltype(ArithOps::ntt) ntt;
    decltype(ArithOps::ntt_inverse) ntt_inverse;
    decltype(ArithOps::accumulator_init) accumulator_init;
    decltype(ArithOps::basemul_accumulate) basemul_accumulate;
    decltype(ArithOps::accumulator_reduce) accumulator_reduce;
};

// Table t with its transforms and products replaced by those of x.
constexpr ArithOps with_transforms(ArithOps t, const TransformOps& x) noexcept {
    // t is a copy, so the source table stays as it was and its nine other entries carry over.
    // Mixing is sound because all backends agree on coefficients and accumulator values.
    t.ntt = x.ntt;
    t.ntt_inverse = x.ntt_inverse;
    t.accumulator_init = x.accumulator_init;
    t.basemul_accumulate = x.basemul_accumulate;
    t.accumulator_reduce = x.accumulator_reduce;
    return t;
}

// Entries are matched by position and must follow the order of ArithOps. Neighbours of one type,
// such as cbd_eta2 and cbd_eta3, would swap without a compile error.
constexpr ArithOps kArithPortable = {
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
    portable::rej_uniform,
};

#if defined(__x86_64__)
constexpr ArithOps kArithAvx2 = {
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
    avx2::rej_uniform,
};

// The AVX2 table with the rejection parsing on AVX-512 VBMI2.
constexpr ArithOps with_rej_vbmi2(ArithOps t) noexcept {
    t.rej_uniform = vbmi2::rej_uniform;
    return t;
}
constexpr ArithOps kArithAvx512 = with_rej_vbmi2(kArithAvx2);
#endif

#if defined(__aarch64__)
// The portable table with the transforms and products on Advanced SIMD.
constexpr ArithOps kArithNeon = with_transforms(kArithPortable, {neon::ntt, neon::ntt_inverse, neon::accumulator_init,
                                                                 neon::basemul_accumulate, neon::accumulator_reduce});
#endif
// Rows stand best first, with the portable one last because it accepts any CPU. The Avx512 test
// also asks for avx2, since all its entries but rej_uniform are AVX2 code; a CPU without VBMI2
// falls to the next row.
constexpr Backend<ArithOps, ArithBackend> kArithBackends[] = {
#if defined(__x86_64__)
    {ArithBackend::Avx512, "avx512",
     [](const CpuFeatures& f) noexcept { return f.avx2 && f.avx512 && f.avx512vbmi && f.avx512vbmi2; }, &kArithAvx512},
    {ArithBackend::Avx2, "avx2", [](const CpuFeatures& f) noexcept { return f.avx2; }, &kArithAvx2},
#endif
#if defined(__aarch64__)
    {ArithBackend::Neon, "neon", kAnyCpu, &kArithNeon},  // Advanced SIMD is always there
#endif
    {ArithBackend::Portable, "portable", kAnyCpu, &kArithPortable},
};

}  // namespace detail

// constinit forces initialisation at compile time, so static initialisers elsewhere can already
// use the dispatcher.
constinit Dispatch<ArithOps, ArithBackend> arith_dispatch{"mlkem_arith", detail::kArithBackends};

// Judges the features passed in, which need not be those of the running CPU; current_arith_backend
// reports the choice in effect.
ArithBackend choose_arith_backend(const CpuFeatures& cpu) noexcept { return arith_dispatch.best(cpu); }

bool arith_backend_available(ArithBackend b) noexcept { return arith_dispatch.available(b); }

ArithBackend current_arith_backend() noexcept { return arith_dispatch.id(); }

bool set_arith_backend(ArithBackend b) noexcept { return arith_dispatch.force(b); }

}  // namespace korvix::mlkem
