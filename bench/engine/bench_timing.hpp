// What the engine-only benchmarks share: the best of several rounds of timed
// calls, in nanoseconds and in time-stamp-counter cycles (x86; the TSC ticks
// at the nominal clock, so cycle figures are at that rate). Taking the best
// round means noise from other processes only makes figures worse.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace korvix::bench {

struct Timing {
    double ns;
    double cycles;  // 0 where there is no time-stamp counter
};

inline std::uint64_t ticks() noexcept {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Per call of f: the best of `rounds` rounds of `calls` calls.
template <class F>
Timing best_per_call(F&& f, int calls, int rounds) {
    using Clock = std::chrono::steady_clock;
    Timing t{1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
        const std::uint64_t c0 = ticks();
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) f();
        const std::chrono::duration<double, std::nano> dt = Clock::now() - t0;
        const std::uint64_t c1 = ticks();
        t.ns = std::min(t.ns, dt.count() / calls);
        t.cycles = std::min(t.cycles, static_cast<double>(c1 - c0) / calls);
    }
    return t;
}

}  // namespace korvix::bench
