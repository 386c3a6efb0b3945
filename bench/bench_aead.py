"""The AEADs beside the `cryptography` package (OpenSSL), measured in the same run.

1. Through Python: korvix.hazmat's AESGCM (128 and 256) and ChaCha20Poly1305 against
   cryptography's classes of the same names, encrypt and decrypt, 64 B to 1 MiB,
   13 bytes of associated data, the key set up once. The ratio is our time over
   theirs (below 1: we are faster).
2. Each engine backend (through the private test module): MB/s of sealing per
   backend and the ratio to the peer, 1 KiB to 16 MiB.

3. With --chacha NAME[,NAME...] only: ChaCha20-Poly1305 seal and open on each named engine
   backend (avx2, avx2onepass, ...: forced through the test module) beside the peer, each
   pair timed in alternation, 1 KiB to 1 MiB, as time ratios.

Needs the private test module (configure with -DKORVIX_TESTING=ON):

    PYTHONPATH=build/<dir>:python python3 bench/bench_aead.py [--quick] [--chacha NAMES]
"""

import os
import pathlib
import sys

from cryptography.hazmat.primitives.ciphers import aead as peer

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import paired_us, per_call_us  # noqa: E402

import _korvix_testing as t  # noqa: E402
from korvix import hazmat  # noqa: E402

FACE_SIZES = [(64, "64 B"), (1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (1 << 20, "1 MiB")]
ENGINE_SIZES = [(1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (1 << 20, "1 MiB"), (16 << 20, "16 MiB")]
# name: (our class, the peer's class, key length, test-module key, seal, backends, backend names)
AEADS = {
    "AES-128-GCM": (hazmat.AESGCM, peer.AESGCM, 16, t.gcm_key, t.gcm_seal, t.gcm_backends,
                    {0: "portable", 1: "aesni", 2: "vaes512", 3: "armv8"}),
    "AES-256-GCM": (hazmat.AESGCM, peer.AESGCM, 32, t.gcm_key, t.gcm_seal, t.gcm_backends,
                    {0: "portable", 1: "aesni", 2: "vaes512", 3: "armv8"}),
    "ChaCha20-Poly1305": (hazmat.ChaCha20Poly1305, peer.ChaCha20Poly1305, 32, t.chacha_key, t.chacha_seal,
                          t.chacha_backends, {0: "portable", 1: "avx2", 2: "avx512", 3: "avx512ifma", 4: "neon",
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


def per_backend(quick):
    nonce = os.urandom(12)
    for name, (_, peer_cls, key_len, make_key, seal, backends, names) in AEADS.items():
        key = os.urandom(key_len)
        theirs = peer_cls(key)
        ours = {b: make_key(key, b) for b in backends()}
        print(f"\n{name} seal, MB/s" + "".join(f" {names[b]:>10}" for b in ours) + f" {'peer':>10}"
              + "".join(f" {names[b] + '/peer':>14}" for b in ours if b))
        for size, label in ENGINE_SIZES[:3] if quick else ENGINE_SIZES:
            pt = os.urandom(size)
            peer_rate = size / timed(lambda: theirs.encrypt(nonce, pt, None), size, quick)
            rates = {}
            for b, k in ours.items():
                assert seal(k, nonce, b"", pt) == theirs.encrypt(nonce, pt, None)
                # The portable backends run at tens of MB/s: one short batch there.
                fn = (lambda k=k: seal(k, nonce, b"", pt))
                rates[b] = size / (per_call_us(fn, min_time=0.05, repeats=1) if b == 0 else timed(fn, size, quick))
            print(f"{label:>22}" + "".join(f" {rates[b]:>10.0f}" for b in ours) + f" {peer_rate:>10.0f}"
                  + "".join(f" {rates[b] / peer_rate:>14.2f}" for b in ours if b), flush=True)


def chacha_backends(names, quick):
    _, peer_cls, _, make_key, seal, backends, known = AEADS["ChaCha20-Poly1305"]
    number = {known[b]: b for b in backends()}
    for name in names:
        if name not in number:
            sys.exit(f"bench_aead.py: no ChaCha20-Poly1305 backend {name!r} here (this CPU has: "
                     f"{', '.join(number)})")
    key, nonce = os.urandom(32), os.urandom(12)
    theirs, ours = peer_cls(key), {name: make_key(key, number[name]) for name in names}
    print(f"{'ChaCha20-Poly1305':<18} {'size':>7} {'op':<5}" + "".join(f" {n + '/peer':>16}" for n in names))
    for size, label in [(1 << 10, "1 KiB"), (16 << 10, "16 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB")]:
        pt = os.urandom(size)
        sealed = theirs.encrypt(nonce, pt, None)
        for op in ("seal", "open"):
            ratios = []
            for name, k in ours.items():
                mine = (lambda k=k: seal(k, nonce, b"", pt)) if op == "seal" else (
                    lambda k=k: t.chacha_open(k, nonce, b"", sealed))
                other = (lambda: theirs.encrypt(nonce, pt, None)) if op == "seal" else (
                    lambda: theirs.decrypt(nonce, sealed, None))
                a, b = paired_us(mine, other, rounds=5 if quick else 25)
                ratios.append(a / b)
            print(f"{'':<18} {label:>7} {op:<5}" + "".join(f" {r:>16.2f}" for r in ratios), flush=True)


def main():
    quick = "--quick" in sys.argv
    if "--chacha" in sys.argv:
        chacha_backends(sys.argv[sys.argv.index("--chacha") + 1].split(","), quick)
        return
    through_python(quick)
    per_backend(quick)


if __name__ == "__main__":
    main()
