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
