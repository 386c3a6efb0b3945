"""Small timing helpers shared by the benchmarks: best-of-N repeats of a batch.

Importing this module also applies KORVIX_BENCH_BACKENDS, which times a backend this CPU would
not pick by itself, for instance ``KORVIX_BENCH_BACKENDS=aes_gcm=aesni,x25519=portable`` or
``KORVIX_BENCH_BACKENDS=all=portable`` (the names are those of ``_korvix_testing.backends``;
the test module must be built, ``-C cmake.define.KORVIX_TESTING=ON``). The forced choice holds
in this process only: commands a bench starts in a subprocess keep the CPU's choice. Every
bench prints the backends in use on its first line.
"""

import os
import sys
import time

BACKENDS_ENV = "KORVIX_BENCH_BACKENDS"


def force_backends(spec):
    """Force PRIMITIVE=BACKEND pairs (comma-separated; PRIMITIVE may be ``all``); exits with one
    line when the test module is missing or this CPU cannot run a named backend."""
    try:
        import _korvix_testing as t
    except ImportError:
        sys.exit(f"{BACKENDS_ENV} needs the test module: build with -C cmake.define.KORVIX_TESTING=ON")
    for item in filter(None, (part.strip() for part in spec.split(","))):
        primitive, _, name = item.partition("=")
        targets = t.dispatched_primitives() if primitive == "all" else (primitive,)
        for target in targets:
            if target not in t.dispatched_primitives():
                sys.exit(f"{BACKENDS_ENV}: no primitive {target!r}; there are {', '.join(t.dispatched_primitives())}")
            if name not in t.backends(target):
                if primitive == "all":
                    continue  # `all=NAME` forces NAME wherever a primitive has it
                sys.exit(f"{BACKENDS_ENV}: {target} has no backend {name!r} on this CPU;"
                         f" it has {', '.join(t.backends(target))}")
            t.force_backend(target, name)


def backends_in_use():
    """``primitive=backend`` for every dispatched primitive, or a note when that cannot be told."""
    try:
        import _korvix_testing as t
    except ImportError:
        return "(the CPU's choice; build the test module to see it)"
    return ", ".join(f"{p}={t.backend(p)}" for p in t.dispatched_primitives())


if os.environ.get(BACKENDS_ENV):
    force_backends(os.environ[BACKENDS_ENV])
print(f"backends: {backends_in_use()}", flush=True)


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
