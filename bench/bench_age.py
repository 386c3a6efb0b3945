"""Throughput and peak memory of korvix.age beside pyrage and Debian's `age` binary.

File to file on tmpfs (/dev/shm), X25519 recipients (the peers have no post-quantum keys),
plus korvix with a post-quantum recipient for reference:

1. API: korvix.age.encrypt_file / decrypt_file beside pyrage.encrypt_file / decrypt_file.
2. CLI: `python -m korvix encrypt/decrypt` beside `age`, each in a fresh process, with the
   child's peak resident memory (ru_maxrss).

Throughput is MiB/s of plaintext, the best of REPEATS runs taken in turn (korvix, then the
peer, then korvix again ...), so that both sides meet the same moments of contention on a
shared machine; ratio = ours / theirs (higher is better for korvix). Each row gives it twice:
over the wall-clock time and over the CPU time (user + system, of this process for the API
rows and of the child for the command-line rows), which a busy shared machine disturbs
less. Pin the run to one CPU (child processes inherit it) for steadier figures:

    taskset -c 1 python3 bench/bench_age.py [MiB [REPEATS]]     (default 256 MiB, 3 runs)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import _timing  # noqa: F401 (applies KORVIX_BENCH_BACKENDS, prints the backends)

from korvix import age

MIB = 1 << 20
REPEATS = 3


def timed(fn):
    """(wall seconds, CPU seconds) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def best(*fns):
    """The best (wall, CPU) times of each function over REPEATS rounds, each round running
    every function once in turn; each figure is its own best."""
    times = [(float("inf"), float("inf"))] * len(fns)
    for _ in range(REPEATS):
        for i, fn in enumerate(fns):
            wall, cpu = timed(fn)
            times[i] = (min(times[i][0], wall), min(times[i][1], cpu))
    return times


GNU_TIME = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None


def child(args):
    """((wall seconds, CPU seconds), peak RSS in MiB) of one command run to completion. The
    peak comes from GNU time when installed; os.wait4's figure has this process's own size as
    a floor."""
    t0 = time.perf_counter()
    wrapped = [GNU_TIME, "-f", "%M", *args] if GNU_TIME else args
    proc = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    err = proc.stderr.read().decode()
    if status:
        raise SystemExit(f"{args[:4]} failed: {err[-300:]}")
    peak_kib = int(err.split()[-1]) if GNU_TIME else usage.ru_maxrss
    return (elapsed, usage.ru_utime + usage.ru_stime), peak_kib / 1024


def row(name, size, ours, theirs=None, extra=""):
    """One line: wall and CPU MiB/s of ours and the peer's (nan without one), and the ratios."""
    cells = []
    for k in (0, 1):
        a = size / MIB / ours[k]
        b = size / MIB / theirs[k] if theirs else float("nan")
        cells.append(f"{a:>7.0f} {b:>7.0f} {a / b:>6.2f}")
    print(f"{name:<30} {'  '.join(cells)}  {extra}")


def main():
    global REPEATS
    size = int(sys.argv[1]) * MIB if len(sys.argv) > 1 else 256 * MIB
    if len(sys.argv) > 2:
        REPEATS = int(sys.argv[2])
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        plain = os.path.join(folder, "plain")
        with open(plain, "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        ours = age.X25519Identity.generate()
        hybrid = age.HybridIdentity.generate()
        key = os.path.join(folder, "key.txt")
        with open(key, "w") as f:
            f.write(ours.to_string() + "\n")
        enc, dec = os.path.join(folder, "enc"), os.path.join(folder, "dec")
        cpus = sorted(os.sched_getaffinity(0))
        print(f"{size // MIB} MiB on {folder}, best of {REPEATS}, CPUs {cpus}")
        print(f"{'':<30} {'wall (MiB/s)':^22}  {'CPU time (MiB/s)':^22}")
        print(f"{'':<30} {'korvix':>7} {'peer':>7} {'ratio':>6}  {'korvix':>7} {'peer':>7}"
              f" {'ratio':>6}")

        def k_enc(recipient=ours.recipient):
            with open(plain, "rb") as s, open(enc, "wb") as d:
                age.encrypt_file(s, d, recipient)

        def k_dec(identity=ours):
            with open(enc, "rb") as s, open(dec, "wb") as d:
                age.decrypt_file(s, d, identity)

        try:
            import pyrage
        except ImportError:
            pyrage = None
        if pyrage is not None:
            theirs = pyrage.x25519.Recipient.from_str(str(ours.recipient))
            their_id = pyrage.x25519.Identity.from_str(ours.to_string())
            t = best(k_enc, lambda: pyrage.encrypt_file(plain, enc, [theirs]))
            row("API encrypt vs pyrage", size, *t)
            k_enc()
            t = best(k_dec, lambda: pyrage.decrypt_file(enc, dec, [their_id]))
            row("API decrypt vs pyrage", size, *t)
        else:
            print("pyrage is not installed: API rows skipped")
        t = best(lambda: k_enc(hybrid.recipient))
        row("API encrypt, post-quantum", size, t[0])
        t = best(lambda: k_dec(hybrid))
        row("API decrypt, post-quantum", size, t[0])

        binary = shutil.which("age")
        if binary is None:
            print("the age binary is not installed: CLI rows skipped")
            return
        korvix = [sys.executable, "-m", "korvix"]
        runs = {
            "encrypt": (korvix + ["encrypt", "-r", str(ours.recipient), "-o", enc, plain],
                        [binary, "-r", str(ours.recipient), "-o", enc, plain]),
            "decrypt": (korvix + ["decrypt", "-i", key, "-o", dec, enc],
                        [binary, "-d", "-i", key, "-o", dec, enc]),
        }
        for name, (mine, theirs) in runs.items():
            if name == "decrypt":
                child(runs["encrypt"][0])
            rounds = [(child(mine), child(theirs)) for _ in range(REPEATS)]
            (a, mem_a), (b, mem_b) = ((tuple(min(r[side][0][k] for r in rounds) for k in (0, 1)),
                                       min(r[side][1] for r in rounds)) for side in (0, 1))
            row(f"CLI {name} vs age", size, a, b, f"peak RSS {mem_a:.0f} vs {mem_b:.0f} MiB")
        fixed = [child(korvix + ["--help"])[0] for _ in range(5)]
        bare = [child([sys.executable, "-c", "pass"])[0] for _ in range(5)]
        print(f"CLI fixed cost: {1000 * min(fixed)[0]:.0f} ms wall, CPU"
              f" {1000 * min(f[1] for f in fixed):.0f} ms (bare Python"
              f" {1000 * min(bare)[0]:.0f} ms wall, {1000 * min(b[1] for b in bare):.0f} ms CPU)")
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
