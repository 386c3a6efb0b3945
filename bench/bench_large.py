"""Large one-shot outputs: the Transit Package and korvix.hazmat.AESGCM at 64 MiB to 1 GiB
beside the `cryptography` package's AESGCM on the same payload, in one run. The plain calls
allocate their output afresh, so they measure the page faults of a new buffer as much as the
cipher; the *_into rows write into one buffer allocated (and touched) once, as a caller who
reuses it would (korvix.transit and the AEADs' encrypt_into/decrypt_into, beside
cryptography's AESGCM.encrypt_into/decrypt_into).

GB/s of payload (best of a few calls); ratio = ours / theirs in seconds per call (below 1
means korvix is faster). Needs about four times the largest size in free memory.

    taskset -c 1 python3 bench/bench_large.py [MiB ...]
"""

import os
import sys
import time

import _timing  # noqa: F401 (applies KORVIX_BENCH_BACKENDS, prints the backends)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import korvix
from korvix import hazmat, transit


def best_seconds(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
        del out  # free before the next call allocates
    return best


def main():
    sizes = [int(a) << 20 for a in sys.argv[1:]] or [64 << 20, 256 << 20, 1 << 30]
    kp = korvix.generate_keypair()
    key, nonce = os.urandom(32), os.urandom(12)
    peer = AESGCM(key)
    ours_aead = hazmat.AESGCM(key)
    print(f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'operation':<36} {'korvix GB/s':>12} {'AESGCM GB/s':>12} {'ratio':>7}")
    for size in sizes:
        data = os.urandom(size)
        repeats = 5 if size <= 256 << 20 else 3
        package = korvix.encrypt_hybrid(kp.public_key, data)
        sealed = peer.encrypt(nonce, data, None)
        # Output buffers for the *_into rows, their pages in place before timing.
        out_package = bytearray(len(package))
        out_sealed = bytearray(len(sealed))
        out_plain = bytearray(size)
        out_peer_sealed = bytearray(len(sealed))
        out_peer_plain = bytearray(size)
        rows = (
            ("encrypt_hybrid", lambda: korvix.encrypt_hybrid(kp.public_key, data),
             lambda: peer.encrypt(nonce, data, None)),
            ("decrypt_hybrid", lambda: korvix.decrypt_hybrid(package, kp.secret_key),
             lambda: peer.decrypt(nonce, sealed, None)),
            ("hazmat.AESGCM encrypt", lambda: ours_aead.encrypt(nonce, data, None),
             lambda: peer.encrypt(nonce, data, None)),
            ("hazmat.AESGCM decrypt", lambda: ours_aead.decrypt(nonce, sealed, None),
             lambda: peer.decrypt(nonce, sealed, None)),
            ("transit.encrypt_into", lambda: transit.encrypt_into(kp.public_key, data, out_package),
             lambda: peer.encrypt_into(nonce, data, None, out_peer_sealed)),
            ("transit.decrypt_into", lambda: transit.decrypt_into(package, kp.secret_key, out_plain),
             lambda: peer.decrypt_into(nonce, sealed, None, out_peer_plain)),
            ("hazmat.AESGCM encrypt_into", lambda: ours_aead.encrypt_into(nonce, data, None, out_sealed),
             lambda: peer.encrypt_into(nonce, data, None, out_peer_sealed)),
            ("hazmat.AESGCM decrypt_into", lambda: ours_aead.decrypt_into(nonce, sealed, None, out_plain),
             lambda: peer.decrypt_into(nonce, sealed, None, out_peer_plain)),
        )
        for name, ours_fn, peer_fn in rows:
            # Interleaved: ours, theirs, ours, theirs ... so load changes hit both.
            ours = theirs = float("inf")
            for _ in range(repeats):
                ours = min(ours, best_seconds(ours_fn, 1))
                theirs = min(theirs, best_seconds(peer_fn, 1))
            label = f"{name} {size >> 20} MiB"
            print(f"{label:<36} {size / ours / 1e9:>12.2f} {size / theirs / 1e9:>12.2f}"
                  f" {ours / theirs:>7.2f}", flush=True)
        del package, sealed, data, out_package, out_sealed, out_plain, out_peer_sealed, out_peer_plain


if __name__ == "__main__":
    main()
