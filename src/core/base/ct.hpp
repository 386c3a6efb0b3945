// Constant-time helpers: a value barrier, equality and selection by mask.
// Nothing here branches on or indexes by the values it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(KORVIX_CT_MSAN)
#include <sanitizer/msan_interface.h>
#elif defined(KORVIX_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace korvix::ct {

// Marks n bytes that were computed from secrets, but are public by design, as
// public: the matrix seed rho (published in the key), a tag's verdict (the
// caller is told it). Only the constant-time checks (tests/ct) define
// KORVIX_CT_CHECK (valgrind memcheck) or KORVIX_CT_MSAN (MemorySanitizer):
// they run the engine with every secret marked undefined, so that any branch
// or memory index depending on one is reported. Otherwise this is nothing.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(KORVIX_CT_MSAN)
    __msan_unpoison(p, n);
#elif defined(KORVIX_CT_CHECK)
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

#if defined(KORVIX_CT_MSAN)
// For the MemorySanitizer check build only, around an instruction it cannot
// follow (it would report its secret operands as used, and call its result
// defined): run the instruction on check_defined(x), then mark the result
// with check_taint_as(result, x): wholly undefined if any bit of x was.
template <class T>
inline T check_defined(T x) noexcept {
    __msan_unpoison(&x, sizeof x);
    return x;
}
template <class T, class U>
inline T check_taint_as(T result, const U& from) noexcept {
    if (__msan_test_shadow(&from, sizeof from) >= 0) __msan_poison(&result, sizeof result);
    return result;
}
#endif

// Hide a value from the optimiser so it cannot reason about it (and, for
// example, turn a masked select back into a branch or an early exit).
template <class T>
inline T value_barrier(T x) noexcept {
#if defined(KORVIX_CT_MSAN)
    // MemorySanitizer calls what an asm statement writes defined, and follows
    // a secret bit by bit through arithmetic, where carries escape it: in
    // ct_eq, (d - 1) >> 8 of a secret byte d would come out public. The check
    // build marks the whole output undefined when any bit of the input is.
    const T in = x;
    x = check_defined(x);
    __asm__("" : "+r"(x) : :);
    return check_taint_as(x, in);
#else
    __asm__("" : "+r"(x) : :);
    return x;
#endif
}

// 1 if the two byte strings are equal, 0 otherwise. Equal lengths: every byte
// is visited; time depends only on the length. Different lengths give 0.
inline std::uint8_t ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return 0;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<std::uint8_t>(diff | value_barrier<std::uint8_t>(a[i] ^ b[i]));
    }
    std::uint32_t d = value_barrier<std::uint32_t>(diff);
    // (d - 1) >> 8 is 0xFFFFFF.. only for d == 0 (d < 256).
    return static_cast<std::uint8_t>(((d - 1u) >> 8) & 1u);
}

// Byte mask from a 0/1 flag: 1 -> 0xFF, 0 -> 0x00.
inline std::uint8_t mask_from_bit(std::uint8_t bit) noexcept {
    return static_cast<std::uint8_t>(-static_cast<std::uint8_t>(value_barrier(bit) & 1u));
}

// out[i] = (a[i] & mask) | (b[i] & ~mask) for every i.
inline void ct_select(std::uint8_t mask, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                      std::span<std::uint8_t> out) noexcept {
    const std::uint8_t m = value_barrier(mask);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((a[i] & m) | (b[i] & static_cast<std::uint8_t>(~m)));
    }
}

}  // namespace korvix::ct
