// CPU features for run-time dispatch, read once: from CPUID and XGETBV on x86,
// from the kernel's hardware capabilities (getauxval(AT_HWCAP)) on 64-bit Arm.
#pragma once

namespace korvix {

struct CpuFeatures {
    bool aesni = false;
    bool pclmulqdq = false;
    bool avx = false;  // CPU and OS (XCR0 saves XMM+YMM)
    bool avx2 = false;  // CPU and OS
    bool bmi2 = false;  // MULX
    bool adx = false;  // ADCX / ADOX
    bool avx512 = false;  // AVX-512 F, VL and BW, and the OS saves ZMM state
    bool vaes = false;  // VAES (usable with the vector widths the OS allows)
    bool vpclmulqdq = false;
    bool avx512vbmi = false;  // VPERMB (with avx512)
    bool avx512vbmi2 = false;  // VPCOMPRESSW / VPEXPANDW (with avx512)
    bool sha_ni = false;  // SHA256RNDS2, SHA256MSG1, SHA256MSG2
    bool avx512ifma = false;  // VPMADD52LUQ / VPMADD52HUQ (with avx512)
    // 64-bit Arm
    bool arm_aes = false;  // AESE, AESD, AESMC, AESIMC
    bool arm_pmull = false;  // PMULL and PMULL2 on 64-bit lanes
    bool arm_sha3 = false;  // EOR3, RAX1, XAR, BCAX
    bool arm_sha512 = false;  // SHA512H, SHA512H2, SHA512SU0, SHA512SU1
};

// Features of this CPU as seen by this process; computed on first use.
const CpuFeatures& cpu_features() noexcept;

}  // namespace korvix
