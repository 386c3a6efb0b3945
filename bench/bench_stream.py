"""Streaming throughput (encrypt and decrypt, 64 KiB and 1 MiB chunks, 256 MiB in all) and the
peak memory of a 1 GiB stream, which should stay a small multiple of the chunk size.

    python3 bench/bench_stream.py
"""

import os
import subprocess
import sys
import time

import _timing  # noqa: F401 (applies KORVIX_BENCH_BACKENDS, prints the backends)

import korvix

L = korvix.SecurityLevel.ML_KEM_768
TOTAL = 256 << 20


def throughput(kp, chunk_size):
    """MB/s for encrypting, then decrypting, TOTAL bytes in chunks of chunk_size.

    Frames are not kept while encrypting (as when writing to a file); the frames
    for the decryption run are made beforehand, outside the timing.
    """
    chunk = os.urandom(chunk_size)
    n = TOTAL // chunk_size
    _, enc = korvix.stream_encryptor_new(kp.public_key, chunk_size, L)
    t0 = time.perf_counter()
    for _ in range(n):
        enc.encrypt_chunk(chunk)
    enc_s = time.perf_counter() - t0
    header, enc = korvix.stream_encryptor_new(kp.public_key, chunk_size, L)
    frames = [enc.encrypt_chunk(chunk) for _ in range(n)]
    parts = [(f[4:-16], f[-16:]) for f in frames]
    dec = korvix.stream_decryptor_from_header(header, kp.secret_key, L)
    t0 = time.perf_counter()
    for ct, tag in parts:
        dec.decrypt_chunk(ct, tag)
    dec_s = time.perf_counter() - t0
    return TOTAL / enc_s / 1e6, TOTAL / dec_s / 1e6


# Peak memory is read from VmHWM (reset by exec, unlike ru_maxrss).
PEAK_SCRIPT = r"""
import os, sys, korvix

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])  # KiB

L = korvix.SecurityLevel.ML_KEM_768
chunk_size = int(sys.argv[1])
kp = korvix.generate_keypair(L)
chunk = os.urandom(chunk_size)
header, enc = korvix.stream_encryptor_new(kp.public_key, chunk_size, L)
dec = korvix.stream_decryptor_from_header(header, kp.secret_key, L)
before = status("VmRSS:")
for _ in range((1 << 30) // chunk_size):
    frame = enc.encrypt_chunk(chunk)
    assert dec.decrypt_chunk(frame[4:-16], frame[-16:]) == chunk
dec.process_eof(enc.finalize()[4:])
dec.finalize()
after = status("VmHWM:")
print(before, after)
"""


def main():
    kp = korvix.generate_keypair(L)
    print(f"{'chunk size':<12} {'encrypt MB/s':>14} {'decrypt MB/s':>14}")
    for chunk_size, label in ((64 << 10, "64 KiB"), (1 << 20, "1 MiB")):
        e, d = throughput(kp, chunk_size)
        print(f"{label:<12} {e:>14.0f} {d:>14.0f}")
    print()
    print("1 GiB stream, encrypted and decrypted chunk by chunk in one process:")
    for chunk_size, label in ((64 << 10, "64 KiB"), (1 << 20, "1 MiB")):
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(chunk_size)],
                             capture_output=True, text=True, check=True).stdout.split()
        before, after = (int(x) for x in out)  # KiB
        growth = (after - before) * 1024
        print(f"  chunk {label}: RSS before {before / 1024:.1f} MiB, peak {after / 1024:.1f} MiB,"
              f" growth {growth / (1 << 20):.2f} MiB = {growth / chunk_size:.1f} x chunk size")


if __name__ == "__main__":
    main()
