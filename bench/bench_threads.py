"""Two threads on two files: korvix.files encrypting (then decrypting) two in-memory files
at once, beside the same two jobs run one after the other in the same process and run.

speedup = (one after the other) / (two threads at once); 2.0 is perfect scaling on two free
cores. The single-thread MB/s is printed too, so a speedup bought by slowing one thread
down shows. Interleaved, best of several rounds; the load average is printed because the
machine may be shared.

    python3 bench/bench_threads.py [chunk KiB ...]
"""

import io
import os
import sys
import threading
import time

import korvix
from korvix import files


def timed(jobs, threaded):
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
    return time.perf_counter() - t0


def encrypt_job(data, pk, chunk):
    return lambda: files.encrypt_file(io.BytesIO(data), io.BytesIO(), pk, chunk_size=chunk)


def decrypt_job(blob, sk):
    return lambda: files.decrypt_file(io.BytesIO(blob), io.BytesIO(), sk)


def main():
    chunks = [int(a) << 10 for a in sys.argv[1:]] or [files.DEFAULT_CHUNK_SIZE, 1 << 20]
    size = 64 << 20
    kp = korvix.generate_keypair()
    data = [os.urandom(size), os.urandom(size)]
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs, 2 x {size >> 20} MiB")
    print(f"{'operation':<22} {'1 thread MB/s':>14} {'sequential s':>13} {'2 threads s':>12}"
          f" {'speedup':>8}")
    for chunk in chunks:
        blobs = [files.encrypt_bytes(d, kp.public_key, chunk_size=chunk) for d in data]
        cases = (("encrypt", [encrypt_job(d, kp.public_key, chunk) for d in data]),
                 ("decrypt", [decrypt_job(b, kp.secret_key) for b in blobs]))
        for name, jobs in cases:
            seq = par = float("inf")
            for _ in range(5):
                seq = min(seq, timed(jobs, False))
                par = min(par, timed(jobs, True))
            label = f"{name} {chunk >> 10} KiB"
            print(f"{label:<22} {2 * size / seq / 1e6:>14.0f} {seq:>13.3f} {par:>12.3f}"
                  f" {seq / par:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
