"""Two threads on two files: korvix.files encrypting (then decrypting) two files on disk
(through the page cache; KORVIX_BENCH_DIR picks the folder) at once, beside the same two
jobs run one after the other in the same process and run.

Each run writes its outputs into files emptied beforehand, outside the timing: truncating
the previous run's 64 MiB output takes an ext4 file system's journal, which serialises the
two threads and would be timed instead of korvix (on this machine it held two threads to
about one CPU, where tmpfs or a file emptied beforehand let them reach two).

speedup = (one after the other) / (two threads at once); 2.0 is perfect scaling on two free
cores. The single-thread MB/s is printed too, so a speedup bought by slowing one thread down
shows. CPUs = CPU seconds (user + system) over wall seconds of the two-thread run: near 2
with a low speedup means the threads contend (for the GIL, the page cache, memory); far
below 1 means other processes starve the run and its speedup says nothing. switches =
voluntary context switches per chunk in the two-thread run (a thread blocking on the GIL or
on I/O). others = CPUs that the rest of the machine (other processes, kernel threads, the
host's steal) kept busy during that run, from /proc/stat where there is one: above about
0.2 the two threads did not have two cores and the speedup understates. Interleaved, best
of several rounds; the load average is printed because the machine may be shared.

    python3 bench/bench_threads.py [chunk KiB ...]
"""

import os
import resource
import sys
import tempfile
import threading
import time

import _timing  # noqa: F401 (applies KORVIX_BENCH_BACKENDS, prints the backends)

import korvix
from korvix import files


def machine_busy():
    """CPU seconds the whole machine has been busy (all but idle and I/O wait), or None."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:9]]
    except (OSError, ValueError):
        return None
    return (sum(fields) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def timed(jobs, threaded):
    """Wall seconds, the CPU seconds (user + system) the process spent meanwhile, its
    voluntary context switches (a thread blocking: on the GIL, on I/O) and the CPU seconds
    the rest of the machine was busy (None if unknown)."""
    b0 = machine_busy()
    r0 = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    c0 = time.process_time()
    t0 = time.perf_counter()
    if threaded:
        workers = [threading.Thread(target=job) for job in jobs]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    else:
        for job in jobs:
            job()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - r0
    b1 = machine_busy()
    return wall, cpu, switches, None if b0 is None or b1 is None else b1 - b0 - cpu


def empty(paths):
    for p in paths:
        open(p, "wb").close()


def encrypt_job(src, dst, pk, chunk):
    def job():
        with open(src, "rb") as f, open(dst, "wb") as g:
            files.encrypt_file(f, g, pk, chunk_size=chunk)
    return job


def decrypt_job(src, dst, sk):
    def job():
        with open(src, "rb") as f, open(dst, "wb") as g:
            files.decrypt_file(f, g, sk)
    return job


def main():
    chunks = [int(a) << 10 for a in sys.argv[1:]] or [files.DEFAULT_CHUNK_SIZE, 1 << 20]
    size = 64 << 20
    kp = korvix.generate_keypair()
    folder = tempfile.mkdtemp(prefix="korvix-bench-", dir=os.environ.get("KORVIX_BENCH_DIR"))
    plain = [os.path.join(folder, f"plain{i}") for i in range(2)]
    sealed = [os.path.join(folder, f"sealed{i}") for i in range(2)]
    back = [os.path.join(folder, f"back{i}") for i in range(2)]
    for p in plain:
        with open(p, "wb") as f:
            f.write(os.urandom(size))
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs, 2 x {size >> 20} MiB")
    print(f"{'operation':<22} {'1 thread MB/s':>14} {'sequential s':>13} {'2 threads s':>12}"
          f" {'speedup':>8} {'CPUs':>7} {'switches':>9} {'others':>7}")
    for chunk in chunks:
        cases = (("encrypt", [encrypt_job(p, s, kp.public_key, chunk) for p, s in zip(plain, sealed)],
                  sealed),
                 ("decrypt", [decrypt_job(s, b, kp.secret_key) for s, b in zip(sealed, back)], back))
        for name, jobs, outputs in cases:
            seq = par = (float("inf"), 0.0, 0, None)
            for _ in range(7):
                empty(outputs)
                seq = min(seq, timed(jobs, False))
                empty(outputs)
                par = min(par, timed(jobs, True))
            label = f"{name} {chunk >> 10} KiB"
            print(f"{label:<22} {2 * size / seq[0] / 1e6:>14.0f} {seq[0]:>13.3f} {par[0]:>12.3f}"
                  f" {seq[0] / par[0]:>8.2f} {par[1] / par[0]:>7.2f}"
                  f" {par[2] / (2 * size / chunk):>9.2f}"
                  f" {'-' if par[3] is None else f'{max(par[3], 0) / par[0]:.2f}':>7}", flush=True)
    for p in plain + sealed + back:
        os.remove(p)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
