#include "cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#ifndef HWCAP_SHA512
#define HWCAP_SHA512 (1 << 21)  // Linux 4.17; older headers lack it
#endif
#endif

namespace korvix {

namespace {

CpuFeatures detect() noexcept {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
    const unsigned max_leaf = a;
    __cpuid(1, a, b, c, d);
    const bool osxsave = (c >> 27) & 1u;
    f.aesni = (c >> 25) & 1u;
    f.pclmulqdq = (c >> 1) & 1u;
    const bool cpu_avx = (c >> 28) & 1u;
    unsigned long long xcr0 = 0;
    if (osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    const bool os_ymm = (xcr0 & 0x6u) == 0x6u;  // XMM and YMM state
    const bool os_zmm = (xcr0 & 0xE6u) == 0xE6u;  // plus opmask, ZMM_Hi256, Hi16_ZMM
    f.avx = cpu_avx && os_ymm;
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = f.avx && ((b >> 5) & 1u);
        f.bmi2 = (b >> 8) & 1u;
        f.adx = (b >> 19) & 1u;
        const bool f512 = (b >> 16) & 1u, bw = (b >> 30) & 1u, vl = (b >> 31) & 1u;
        f.avx512 = f.avx && os_zmm && f512 && bw && vl;
        f.vaes = f.avx && ((c >> 9) & 1u);
        f.vpclmulqdq = f.avx && ((c >> 10) & 1u);
        f.avx512vbmi = f.avx512 && ((c >> 1) & 1u);
        f.avx512vbmi2 = f.avx512 && ((c >> 6) & 1u);
        f.sha_ni = (b >> 29) & 1u;
        f.avx512ifma = f.avx512 && ((b >> 21) & 1u);
    }
#elif defined(__aarch64__) && defined(__linux__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    f.arm_aes = (hwcap & HWCAP_AES) != 0;
    f.arm_pmull = (hwcap & HWCAP_PMULL) != 0;
    f.arm_sha3 = (hwcap & HWCAP_SHA3) != 0;
    f.arm_sha512 = (hwcap & HWCAP_SHA512) != 0;
#endif
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() noexcept {
    // A function-local static is initialised once, thread-safely.
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace korvix
