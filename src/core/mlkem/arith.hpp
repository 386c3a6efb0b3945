// The lattice arithmetic backends and the run-time choice between them.
//
// Every backend computes exactly what the portable one does: canonical
// coefficients (0..q-1, standard order) in and out of every entry, the same
// NttAccumulator values, the same bytes. A backend may use any internal
// representation between its entry and exit. The public functions of ntt.hpp,
// cbd.hpp and compress.hpp, and SampleNTT's rejection parsing (sampling.hpp),
// call through the table chosen here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.hpp"
#include "base/dispatch.hpp"
#include "mlkem/ntt.hpp"

namespace korvix::mlkem {

// Avx2: every entry on 256-bit registers. Avx512: the AVX2 table with the
// rejection parsing on AVX-512 VBMI2 (VPERMB, VPCOMPRESSW). Neon: the
// transforms and products on Advanced SIMD (64-bit Arm only), the rest
// portable. (Transforms and products on 512-bit registers measured faster
// alone but slower in whole operations: bench/engine/ntt_avx512.cpp.)
enum class ArithBackend : std::uint8_t { Portable = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };
inline constexpr unsigned kArithBackendCount = 4;

// One function per vectorised operation; byte pointers are fixed-size
// buffers of the sizes the public wrappers check.
struct ArithOps {
    void (*ntt)(Polynomial& f) noexcept;
    void (*ntt_inverse)(Polynomial& f) noexcept;
    void (*accumulator_init)(const Polynomial& f, NttAccumulator& acc) noexcept;
    void (*basemul_accumulate)(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept;
    void (*accumulator_reduce)(const NttAccumulator& acc, Polynomial& out) noexcept;
    void (*cbd_eta2)(const std::uint8_t* b128, Polynomial& f) noexcept;
    void (*cbd_eta3)(const std::uint8_t* b192, Polynomial& f) noexcept;
    // 1 <= d <= 11; out / in hold 32 * d bytes.
    void (*compress_encode)(const Polynomial& f, unsigned d, std::uint8_t* out) noexcept;
    void (*decode_decompress)(const std::uint8_t* in, unsigned d, Polynomial& f) noexcept;
    void (*poly_from_message)(const std::uint8_t* m32, Polynomial& f) noexcept;
    void (*poly_to_message)(const Polynomial& f, std::uint8_t* m32) noexcept;
    // ByteEncode_12 / ByteDecode_12 (fields >= q reduced) of one polynomial, 384 bytes.
    void (*encode12)(const Polynomial& f, std::uint8_t* out) noexcept;
    void (*decode12)(const std::uint8_t* in, Polynomial& f) noexcept;
    // SampleNTT's rejection parsing (FIPS 203 Algorithm 7, steps 5-10) of
    // len bytes, a multiple of 24: appends the 12-bit candidates below q to
    // out from index `count`, returns the new count; may write 16 values
    // past it (kRejectionSlack). The stream is public.
    std::size_t (*rej_uniform)(std::uint16_t* out, std::size_t count, const std::uint8_t* buf,
                               std::size_t len) noexcept;
};

// The backends of this build, best first (arith.cpp).
extern Dispatch<ArithOps, ArithBackend> arith_dispatch;

// The table in use; chosen from cpu_features() on first use unless a test
// has forced one.
inline const ArithOps& arith() noexcept { return arith_dispatch.ops(); }

// The backend the features allow and that pays most on them.
ArithBackend choose_arith_backend(const CpuFeatures& cpu) noexcept;
// Whether this CPU (and OS) can run the backend; Portable always can.
bool arith_backend_available(ArithBackend b) noexcept;
// The backend arith() returns now.
ArithBackend current_arith_backend() noexcept;
// For tests and benchmarks: use b from now on (all threads). False, and no
// change, if b is not available here.
bool set_arith_backend(ArithBackend b) noexcept;

namespace detail {

// The portable implementations (always compiled; the reference for the others).
namespace portable {
#include "mlkem/arith_functions.inc"
}  // namespace portable

#if defined(__x86_64__)
// The AVX2 implementations (16-bit lanes).
namespace avx2 {
#include "mlkem/arith_functions.inc"
}  // namespace avx2

// The rejection parsing on AVX-512 VBMI2; the rest of its table is AVX2.
namespace vbmi2 {
std::size_t rej_uniform(std::uint16_t* out, std::size_t count, const std::uint8_t* buf, std::size_t len) noexcept;
}  // namespace vbmi2
#endif

#if defined(__aarch64__)
// The Advanced SIMD implementations (pairs of 128-bit registers).
namespace neon {
void ntt(Polynomial& f) noexcept;
void ntt_inverse(Polynomial& f) noexcept;
void accumulator_init(const Polynomial& f, NttAccumulator& acc) noexcept;
void basemul_accumulate(const Polynomial& f, const Polynomial& g, NttAccumulator& acc) noexcept;
void accumulator_reduce(const NttAccumulator& acc, Polynomial& out) noexcept;
}  // namespace neon
#endif
}  // namespace detail

}  // namespace korvix::mlkem
