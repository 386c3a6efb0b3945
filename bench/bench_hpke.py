"""HPKE single shot and X-Wing beside their peers, measured in the same run; times in
microseconds per call, ratio = ours / theirs (below 1 is faster).

* korvix.hpke's Suite.encrypt / Suite.decrypt against `cryptography`'s HPKE (which takes key
  objects: their keys are loaded once, outside the timing) for MLKEM768_X25519 + HKDF-SHA256 +
  ChaCha20-Poly1305 and MLKEM768 + HKDF-SHA256 + AES-256-GCM at 64 B and 64 KiB.
* korvix.xwing encapsulate / decapsulate against korvix's own ML-KEM-768 (the X25519 half and
  the combiner are the difference; decapsulation expands the 32-byte seed every time).

    PYTHONPATH=build/<dir>:python python3 bench/bench_hpke.py

KORVIX_BENCH_BACKENDS=x25519=NAME (with the private test module) runs X25519 on the named
ladder backend (portable, mulx, ifma) instead of the one this CPU picks.
"""

import hashlib
import os
import pathlib
import sys

from cryptography.hazmat.primitives import hpke as c_hpke
from cryptography.hazmat.primitives.asymmetric import mlkem as c_mlkem, x25519 as c_x25519

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import per_call_us, row  # noqa: E402

import korvix  # noqa: E402
from korvix import hazmat, hpke, xwing  # noqa: E402


def paired(name, ours, theirs, rounds=4):
    """A row from the best of `rounds` alternating measurements of each side, so that a change
    of load on a shared machine weighs on both alike."""
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, per_call_us(ours, min_time=0.1, repeats=3))
        best_theirs = min(best_theirs, per_call_us(theirs, min_time=0.1, repeats=3))
    return row(name, best_ours, best_theirs)


def their_keys(kem, sk, pk):
    if kem is hpke.KEM.MLKEM768:
        return (c_mlkem.MLKEM768PrivateKey.from_seed_bytes(sk), c_mlkem.MLKEM768PublicKey.from_public_bytes(pk))
    e = hashlib.shake_256(sk).digest(96)
    private = c_hpke.MLKEM768X25519PrivateKey(c_mlkem.MLKEM768PrivateKey.from_seed_bytes(e[:64]),
                                              c_x25519.X25519PrivateKey.from_private_bytes(e[64:]))
    public = c_hpke.MLKEM768X25519PublicKey(c_mlkem.MLKEM768PublicKey.from_public_bytes(pk[:1184]),
                                            c_x25519.X25519PublicKey.from_public_bytes(pk[1184:]))
    return private, public


def hpke_rows():
    suites = ((hpke.KEM.MLKEM768_X25519, hpke.AEAD.CHACHA20_POLY1305, "MLKEM768_X25519+ChaCha20"),
              (hpke.KEM.MLKEM768, hpke.AEAD.AES_256_GCM, "MLKEM768+AES-256-GCM"))
    for kem, aead, label in suites:
        ours = hpke.Suite(kem, hpke.KDF.HKDF_SHA256, aead)
        theirs = c_hpke.Suite(getattr(c_hpke.KEM, kem.name), c_hpke.KDF.HKDF_SHA256, getattr(c_hpke.AEAD, aead.name))
        sk, pk = ours.generate_key_pair()
        c_sk, c_pk = their_keys(kem, sk, pk)
        info = b"bench"
        for size, size_label in ((64, "64 B"), (64 << 10, "64 KiB")):
            pt = os.urandom(size)
            ct = ours.encrypt(pt, pk, info)
            assert theirs.decrypt(ct, c_sk, info) == pt and ours.decrypt(theirs.encrypt(pt, c_pk, info), sk, info) == pt
            yield paired(f"{label} encrypt {size_label}", lambda: ours.encrypt(pt, pk, info),
                         lambda: theirs.encrypt(pt, c_pk, info))
            c_ct = theirs.encrypt(pt, c_pk, info)
            yield paired(f"{label} decrypt {size_label}", lambda: ours.decrypt(ct, sk, info),
                         lambda: theirs.decrypt(c_ct, c_sk, info))


def xwing_rows():
    sk, pk = xwing.generate_keypair()
    ct, _ = xwing.encapsulate(pk)
    kp = korvix.generate_keypair(korvix.SecurityLevel.ML_KEM_768)
    m_pk, m_sk = kp.public_key, kp.secret_key
    m_ct, _ = korvix.encapsulate(m_pk, korvix.SecurityLevel.ML_KEM_768)
    yield paired("X-Wing encapsulate vs ML-KEM-768", lambda: xwing.encapsulate(pk),
                 lambda: korvix.encapsulate(m_pk, korvix.SecurityLevel.ML_KEM_768))
    yield paired("X-Wing decapsulate (from seed) vs ML-KEM-768", lambda: xwing.decapsulate(ct, sk),
                 lambda: korvix.decapsulate(m_ct, m_sk, korvix.SecurityLevel.ML_KEM_768))
    yield paired("X-Wing public key from seed vs ML-KEM-768 keygen", lambda: xwing.public_key_from_secret_key(sk),
                 lambda: korvix.generate_keypair(korvix.SecurityLevel.ML_KEM_768))
    # What the X25519 half costs: one fixed-base multiplication and one ladder per operation.
    x_sk, x_pk = hazmat.x25519_generate_private_key(), pk[1184:]
    yield paired("  X25519 fixed base + ladder vs ML-KEM-768 encaps",
                 lambda: (hazmat.x25519_public_key(x_sk), hazmat.x25519(x_sk, x_pk)),
                 lambda: korvix.encapsulate(m_pk, korvix.SecurityLevel.ML_KEM_768))


def main():
    print(f"{'operation':<44} {'korvix us':>10} {'peer us':>10} {'ratio':>8}")
    print("-- HPKE single shot, HKDF-SHA256 (peer: cryptography)")
    for line in hpke_rows():
        print(line)
    print("-- X-Wing (peer: korvix ML-KEM-768 alone)")
    for line in xwing_rows():
        print(line)


if __name__ == "__main__":
    main()
