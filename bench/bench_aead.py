"""AES-256-GCM throughput of each of our backends beside the `cryptography`
package's AESGCM, measured in the same run: seal and open, 1 KiB to 64 MiB,
empty associated data, the key set up once.

Needs the private test module (configure with -DKORVIX_TESTING=ON):

    PYTHONPATH=build/<dir>:python python3 bench/bench_aead.py
"""

import os
import pathlib
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import per_call_us  # noqa: E402

import _korvix_testing as t  # noqa: E402

NAMES = {0: "portable", 1: "aesni", 2: "vaes512", 3: "armv8"}
SIZES = [(1 << 10, "1 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"), (64 << 20, "64 MiB")]


def mb_per_s(fn, size, slow=False):
    # The portable backend runs at tens of MB/s: one short batch is enough there.
    us = per_call_us(fn, min_time=0.05, repeats=1) if slow else per_call_us(fn, min_time=0.2, repeats=5)
    return size / us


def main():
    key, nonce = os.urandom(32), os.urandom(12)
    peer = AESGCM(key)
    ours = {b: t.gcm_key(key, b) for b in t.gcm_backends()}
    header = f"{'size':>7} {'op':<5}" + "".join(f" {NAMES[b] + ' MB/s':>15}" for b in ours)
    header += f" {'cryptography':>13}" + "".join(f" {NAMES[b] + ' ratio':>14}" for b in ours if b)
    print(header)
    for size, label in SIZES:
        pt = os.urandom(size)
        sealed = peer.encrypt(nonce, pt, None)
        for b, k in ours.items():  # every backend must agree with the peer
            assert t.gcm_seal(k, nonce, b"", pt) == sealed
        ops = {
            "seal": (lambda k: (lambda: t.gcm_seal(k, nonce, b"", pt)), lambda: peer.encrypt(nonce, pt, None)),
            "open": (lambda k: (lambda: t.gcm_open(k, nonce, b"", sealed)), lambda: peer.decrypt(nonce, sealed, None)),
        }
        for op, (ours_fn, peer_fn) in ops.items():
            theirs = mb_per_s(peer_fn, size)
            rates = {b: mb_per_s(ours_fn(k), size, slow=(b == 0)) for b, k in ours.items()}
            line = f"{label:>7} {op:<5}" + "".join(f" {rates[b]:>15.0f}" for b in ours)
            line += f" {theirs:>13.0f}" + "".join(f" {rates[b] / theirs:>14.2f}" for b in ours if b)
            print(line, flush=True)


if __name__ == "__main__":
    main()
