"""X25519, HKDF-SHA-256 and HMAC-SHA-256 through korvix.hazmat beside the
`cryptography` package (OpenSSL) and the standard library's hmac, measured in
the same run, in alternating batches (bench/_timing.paired_us); times in
microseconds per call, ratio = ours / theirs (below 1 is faster).

    PYTHONPATH=build/<dir>:python python3 bench/bench_classical.py

With the private test module built (-DKORVIX_TESTING=ON) it also times each
X25519 ladder backend and the RFC 7748 1,000,000-iteration chain (--million);
KORVIX_BENCH_BACKENDS=x25519=NAME runs every X25519 row on the named ladder
backend (portable, mulx, ifma) instead of the one this CPU picks.
"""

import hmac
import os
import pathlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import paired_us, per_call_us, row  # noqa: E402

from korvix import hazmat  # noqa: E402


def x25519_rows():
    sk, peer_sk = os.urandom(32), X25519PrivateKey.generate()
    pk = peer_sk.public_key().public_bytes_raw()
    their_sk, their_pk = X25519PrivateKey.from_private_bytes(sk), X25519PublicKey.from_public_bytes(pk)
    assert hazmat.x25519(sk, pk) == their_sk.exchange(their_pk)
    yield row("x25519 exchange (their keys loaded)", *paired_us(lambda: hazmat.x25519(sk, pk),
                                                                  lambda: their_sk.exchange(their_pk)))
    yield row(
        "x25519 exchange (from bytes)",
        *paired_us(lambda: hazmat.x25519(sk, pk),
                   lambda: X25519PrivateKey.from_private_bytes(sk).exchange(X25519PublicKey.from_public_bytes(pk))),
    )
    yield row(
        "x25519 public key of a private key",
        *paired_us(lambda: hazmat.x25519_public_key(sk),
                   lambda: X25519PrivateKey.from_private_bytes(sk).public_key().public_bytes_raw()),
    )
    yield row(
        "x25519 key generation (private + public)",
        *paired_us(lambda: hazmat.x25519_public_key(hazmat.x25519_generate_private_key()),
                   lambda: X25519PrivateKey.generate().public_key().public_bytes_raw()),
    )


def kdf_rows():
    for ikm_len, length in ((32, 32), (32, 64), (1024, 32), (64, 255 * 32)):
        ikm, salt, info = os.urandom(ikm_len), os.urandom(32), b"korvix bench"
        derive = HKDF(hashes.SHA256(), length, salt, info)
        assert hazmat.hkdf_sha256(ikm, salt=salt, info=info, length=length) == derive.derive(ikm)
        yield row(
            f"hkdf_sha256 ikm {ikm_len} B -> {length} B",
            *paired_us(lambda: hazmat.hkdf_sha256(ikm, salt=salt, info=info, length=length),
                       lambda: HKDF(hashes.SHA256(), length, salt, info).derive(ikm)),
        )
    key = os.urandom(32)
    for size in (64, 1024, 16 << 10, 1 << 20):
        data = os.urandom(size)
        yield row(
            f"hmac_sha256 {size} B (vs hmac.digest)",
            *paired_us(lambda: hazmat.hmac_sha256(key, data), lambda: hmac.digest(key, data, "sha256")),
        )


def backend_rows(million):
    try:
        import _korvix_testing as t
    except ImportError:
        return
    sk, pk = os.urandom(32), os.urandom(32)
    for name in t.backends("x25519"):
        us, portable = paired_us(lambda: t.x25519_scalarmult(sk, pk, name),
                                 lambda: t.x25519_scalarmult(sk, pk, "portable"))
        yield f"x25519 ladder backend {name:<22} {us:>10.1f} {'':>10} {us / portable:>8.2f} (vs portable)"
    for name in t.backends("sha256"):
        data = os.urandom(1 << 20)
        us = per_call_us(lambda: t.sha256(data, name), min_time=0.1, repeats=3)
        yield f"sha256 backend {name:<29} {(1 << 20) / us:>10.0f} MB/s"
    if million:
        import time

        k = u = (9).to_bytes(32, "little")
        t0 = time.perf_counter()
        for _ in range(1_000_000):
            k, u = hazmat.x25519(k, u), k
        yield f"RFC 7748 1,000,000 iterations: {k.hex()} in {time.perf_counter() - t0:.1f} s"


def main():
    print(f"{'operation':<44} {'korvix us':>10} {'peer us':>10} {'ratio':>8}")
    for rows in (x25519_rows(), kdf_rows(), backend_rows("--million" in sys.argv)):
        for line in rows:
            print(line, flush=True)


if __name__ == "__main__":
    main()
