"""Transit Package: encrypt_hybrid / decrypt_hybrid beside the same work done with the
`cryptography` package (ML-KEM-768 key from bytes, encapsulate, AESGCM), in one run.

Ratio = ours / theirs in microseconds per call (below 1 means korvix is faster).

    python3 bench/bench_hybrid.py
"""

import os

from _timing import per_call_us, row
from cryptography.hazmat.primitives.asymmetric import mlkem
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import korvix

L = korvix.SecurityLevel.ML_KEM_768


def their_encrypt(pk_bytes, plaintext):
    shared_secret, capsule = mlkem.MLKEM768PublicKey.from_public_bytes(pk_bytes).encapsulate()
    nonce = os.urandom(12)
    sealed = memoryview(AESGCM(shared_secret).encrypt(nonce, plaintext, None))
    return b"".join((capsule, nonce, sealed[-16:], sealed[:-16]))  # one copy of the payload


def their_decrypt(private_key, package):
    view = memoryview(package)
    shared_secret = private_key.decapsulate(package[:1088])
    nonce, tag = package[1088:1100], package[1100:1116]
    ciphertext_and_tag = b"".join((view[1116:], tag))  # the order AESGCM expects: one copy
    return AESGCM(shared_secret).decrypt(nonce, ciphertext_and_tag, None)


def main():
    kp = korvix.generate_keypair(L)
    their_key = mlkem.MLKEM768PrivateKey.generate()
    their_pk = their_key.public_key().public_bytes_raw()
    print(f"{'operation (us per call)':<44} {'korvix':>10} {'peer':>10} {'ratio':>8}")
    for size, label in ((1024, "1 KiB"), (1 << 20, "1 MiB")):
        data = os.urandom(size)
        ours_pkg = korvix.encrypt_hybrid(kp.public_key, data)
        their_pkg = their_encrypt(their_pk, data)
        assert their_decrypt(their_key, their_pkg) == data
        print(row(f"encrypt_hybrid {label}",
                  per_call_us(lambda: korvix.encrypt_hybrid(kp.public_key, data)),
                  per_call_us(lambda: their_encrypt(their_pk, data))))
        print(row(f"decrypt_hybrid {label}",
                  per_call_us(lambda: korvix.decrypt_hybrid(ours_pkg, kp.secret_key)),
                  per_call_us(lambda: their_decrypt(their_key, their_pkg))))


if __name__ == "__main__":
    main()
