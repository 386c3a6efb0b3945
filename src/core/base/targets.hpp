// The CPU target attributes of accelerated code, spelled once. A function that
// uses an instruction set carries its attribute (no global -march); it runs
// only after the primitive's dispatch (base/dispatch.hpp) has checked the
// matching CpuFeatures flags. Each x86 spelling includes the ones below it,
// so a function of one level may inline the helpers of a lower one.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
// CpuFeatures::aesni && pclmulqdq.
#define KORVIX_TARGET_AESNI __attribute__((target("aes,pclmul,sse2,ssse3,sse4.1")))
// CpuFeatures::avx2 (every AVX2 CPU has POPCNT).
#define KORVIX_TARGET_AVX2 __attribute__((target("avx2,avx,popcnt")))
// CpuFeatures::avx2 && bmi2 (MULX beside the 256-bit vectors).
#define KORVIX_TARGET_AVX2_BMI2 __attribute__((target("avx2,avx,popcnt,bmi,bmi2")))
// CpuFeatures::avx512: AVX-512 F, VL and BW.
#define KORVIX_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx2,avx,popcnt")))
// CpuFeatures::avx512vbmi && avx512vbmi2 (VPERMB, VPCOMPRESSW, VPEXPANDW).
#define KORVIX_TARGET_AVX512_VBMI2 \
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512vbmi,avx512vbmi2,avx2,avx,popcnt")))
// CpuFeatures::avx512ifma (VPMADD52LUQ, VPMADD52HUQ).
#define KORVIX_TARGET_AVX512_IFMA __attribute__((target("avx512f,avx512vl,avx512bw,avx512ifma,avx2,avx,popcnt")))
// CpuFeatures::bmi2 && adx (MULX, ADCX, ADOX): 64-bit multi-limb arithmetic.
#define KORVIX_TARGET_BMI2_ADX __attribute__((target("bmi2,adx")))
// CpuFeatures::avx512 && vaes && vpclmulqdq (and AES-NI, PCLMULQDQ).
#define KORVIX_TARGET_VAES512 \
    __attribute__((target("avx512f,avx512vl,avx512bw,vaes,vpclmulqdq,aes,pclmul,avx2,avx,popcnt,sse4.1,ssse3")))
// CpuFeatures::avx2 && vaes && vpclmulqdq (and AES-NI, PCLMULQDQ): VAES and
// VPCLMULQDQ on 256-bit registers, VEX-encoded.
#define KORVIX_TARGET_VAES256 __attribute__((target("avx2,vaes,vpclmulqdq,aes,pclmul,avx,popcnt,sse4.1,ssse3")))
// CpuFeatures::sha_ni (SHA256RNDS2, SHA256MSG1, SHA256MSG2; every such CPU has SSE4.1).
#define KORVIX_TARGET_SHA_NI __attribute__((target("sha,sse2,ssse3,sse4.1")))
#endif

#if defined(__aarch64__)
// Advanced SIMD is part of every 64-bit Arm CPU: NEON code needs no attribute.
// CpuFeatures::arm_aes && arm_pmull (Armv8-A Cryptographic Extension).
#define KORVIX_TARGET_ARM_CRYPTO __attribute__((target("+crypto")))
// CpuFeatures::arm_sha3 (EOR3, RAX1, XAR, BCAX).
#define KORVIX_TARGET_ARM_SHA3 __attribute__((target("arch=armv8.2-a+sha3")))
// CpuFeatures::arm_sha512 (SHA512H, SHA512H2, SHA512SU0, SHA512SU1; GCC and
// Clang enable them with the SHA3 extension).
#define KORVIX_TARGET_ARM_SHA512 __attribute__((target("arch=armv8.2-a+sha3")))
#endif

// Small helpers of a backend that must be inlined into their callers (which
// carry the same or a higher target): KORVIX_INLINE KORVIX_TARGET_AVX2 T f().
#define KORVIX_INLINE [[gnu::always_inline]] inline
