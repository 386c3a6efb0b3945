"""The AEADs beside the `cryptography` package (OpenSSL), measured in the same run.

1. Through Python: korvix.hazmat's AESGCM (128 and 256) and ChaCha20Poly1305 against
   cryptography's classes of the same names, encrypt and decrypt, 64 B to 1 MiB,
   13 bytes of associated data, the key set up once. The ratio is our time over
   theirs (below 1: we are faster).
2. Each accelerated engine backend (through the private test module): MB/s of sealing and
   opening per backend and each one's time over the peer's, 1 KiB to 16 MiB. The
   contenders take turns within each size, so a change of load meets them all.

Needs the private test module (configure with -DKORVIX_TESTING=ON):

    PYTHONPATH=build/<dir>:python python3 bench/bench_aead.py [--quick] [--backend NAME ...]

--backend (repeatable: aesni, vaes256, vaes512, armv8, avx2, ...) measures only the
named engine backends in part 2, and skips part 1.
"""

import os
import pathlib
import sys

from cryptography.hazmat.primitives.ciphers import aead as peer

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import per_call_us  # noqa: E402

import _korvix_testing as t  # noqa: E402
from korvix import hazmat  # noqa: E402

FACE_SIZES = [(64, "64 B"), (1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (1 << 20, "1 MiB")]
ENGINE_SIZES = [(1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"),
                (16 << 20, "16 MiB")]
GCM_NAMES = {0: "portable", 1: "aesni", 2: "vaes256", 3: "vaes512", 4: "armv8"}
# name: (our class, the peer's class, key length, test-module key, seal, open, backends, backend names)
AEADS = {
    "AES-128-GCM": (hazmat.AESGCM, peer.AESGCM, 16, t.gcm_key, t.gcm_seal, t.gcm_open, t.gcm_backends, GCM_NAMES),
    "AES-256-GCM": (hazmat.AESGCM, peer.AESGCM, 32, t.gcm_key, t.gcm_seal, t.gcm_open, t.gcm_backends, GCM_NAMES),
    "ChaCha20-Poly1305": (hazmat.ChaCha20Poly1305, peer.ChaCha20Poly1305, 32, t.chacha_key, t.chacha_seal,
                          t.chacha_open, t.chacha_backends,
                          {0: "portable", 1: "avx2", 2: "avx512", 3: "avx512ifma", 4: "neon",
                           5: "avx2onepass"}),
}


def timed(fn, size, quick):
    # Long inputs need few calls; short ones many batches to settle.
    min_time = 0.05 if quick else (0.1 if size >= 1 << 20 else 0.2)
    return per_call_us(fn, min_time=min_time, repeats=3 if quick else 5)


def through_python(quick):
    print(f"{'AEAD':<18} {'size':>7} {'op':<8} {'korvix us':>10} {'cryptography us':>16} {'ratio':>6}")
    nonce, aad = os.urandom(12), os.urandom(13)
    for name, (ours_cls, peer_cls, key_len, *_rest) in AEADS.items():
        key = os.urandom(key_len)
        ours, theirs = ours_cls(key), peer_cls(key)
        for size, label in FACE_SIZES:
            pt = os.urandom(size)
            sealed = theirs.encrypt(nonce, pt, aad)
            assert ours.encrypt(nonce, pt, aad) == sealed
            for op, mine, other in [("encrypt", lambda: ours.encrypt(nonce, pt, aad),
                                     lambda: theirs.encrypt(nonce, pt, aad)),
                                    ("decrypt", lambda: ours.decrypt(nonce, sealed, aad),
                                     lambda: theirs.decrypt(nonce, sealed, aad))]:
                a, b = timed(mine, size, quick), timed(other, size, quick)
                print(f"{name:<18} {label:>7} {op:<8} {a:>10.2f} {b:>16.2f} {a / b:>6.2f}", flush=True)


def interleaved_us(fns, size, quick):
    """Microseconds per call of each function, taking turns: the best of many short rounds
    in which each runs one batch (on a loaded machine each then meets some quiet moments)."""
    rounds = 5 if quick else 25
    min_time = 0.01
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], per_call_us(fn, min_time=min_time, repeats=1))
    return best


def per_backend(quick, only):
    nonce = os.urandom(12)
    for name, (_, peer_cls, key_len, make_key, seal, open_, backends, names) in AEADS.items():
        chosen = [b for b in backends() if (names[b] in only if only else b != 0)]
        if not chosen:
            continue
        key = os.urandom(key_len)
        theirs = peer_cls(key)
        ours = {b: make_key(key, b) for b in chosen}
        print(f"\n{name}, MB/s" + "".join(f" {names[b]:>10}" for b in ours) + f" {'peer':>10}"
              + "".join(f" {names[b] + '/peer':>14}" for b in ours))
        for size, label in ENGINE_SIZES[:4] if quick else ENGINE_SIZES:
            pt = os.urandom(size)
            sealed = theirs.encrypt(nonce, pt, None)
            for k in ours.values():
                assert seal(k, nonce, b"", pt) == sealed and open_(k, nonce, b"", sealed) == (True, pt)
            for op, mine, peer_fn in [
                    ("seal", lambda k: (lambda: seal(k, nonce, b"", pt)), lambda: theirs.encrypt(nonce, pt, None)),
                    ("open", lambda k: (lambda: open_(k, nonce, b"", sealed)),
                     lambda: theirs.decrypt(nonce, sealed, None))]:
                times = interleaved_us([mine(k) for k in ours.values()] + [peer_fn], size, quick)
                peer_us = times[-1]
                print(f"{label + ' ' + op:>22}" + "".join(f" {size / us:>10.0f}" for us in times)
                      + "".join(f" {us / peer_us:>14.2f}" for us in times[:-1]), flush=True)


def main():
    quick = "--quick" in sys.argv
    args = sys.argv[1:]
    only = {args[i + 1] for i, a in enumerate(args[:-1]) if a == "--backend"}
    if not only:
        through_python(quick)
    per_backend(quick, only)


if __name__ == "__main__":
    main()
