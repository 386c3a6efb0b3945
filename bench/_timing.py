"""Small timing helpers shared by the benchmarks: best-of-N repeats of a batch."""

import time


def per_call_us(fn, min_time=0.2, repeats=5):
    """Microseconds per call: the best of `repeats` batches, each >= min_time seconds."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 4:
            break
        n *= 2
    n = max(1, int(n * (min_time / max(dt, 1e-9)) / 4 * 4) or 1)
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best * 1e6


def row(name, ours, theirs):
    ratio = ours / theirs if theirs else float("nan")
    return f"{name:<44} {ours:>10.1f} {theirs:>10.1f} {ratio:>8.2f}"


def paired_us(ours, theirs, min_time=0.02, rounds=25):
    """Microseconds per call of two functions, timed in alternating batches and each taken
    as its best batch: on a loaded machine both meet the same moments of contention, so their
    ratio holds better than with one timed after the other."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            ours()
        if time.perf_counter() - t0 >= min_time:
            break
        n *= 2
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for i, fn in enumerate((ours, theirs)):
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            best[i] = min(best[i], (time.perf_counter() - t0) / n)
    return best[0] * 1e6, best[1] * 1e6


def best_in_turns(*fns, rounds=5):
    """Seconds of each function's best call over `rounds` rounds, the functions taking turns
    each round: on a shared machine all meet the same moments of load."""
    times = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[i] = min(times[i], time.perf_counter() - t0)
    return times
