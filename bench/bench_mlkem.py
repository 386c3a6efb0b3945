"""ML-KEM: microseconds per call, korvix beside the `cryptography` package, in one run.

Ratio = ours / theirs (below 1 means korvix is faster). The `cryptography`
package offers ML-KEM-768 and -1024 only; for ML-KEM-512 only our figures print.

    python3 bench/bench_mlkem.py
"""

import sys

from _timing import per_call_us, row

import korvix
from korvix import SecurityLevel

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except ImportError:  # pragma: no cover
    mlkem = None

PEERS = {}
if mlkem is not None:
    PEERS = {768: (mlkem.MLKEM768PrivateKey, mlkem.MLKEM768PublicKey),
             1024: (mlkem.MLKEM1024PrivateKey, mlkem.MLKEM1024PublicKey)}


def main():
    print(f"{'operation (us per call)':<44} {'korvix':>10} {'peer':>10} {'ratio':>8}")
    for level in (SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024):
        kp = korvix.generate_keypair(level)
        pk, sk = kp.public_key, kp.secret_key
        capsule, _ = korvix.encapsulate(pk, level)
        ours = {
            "generate_keypair": per_call_us(lambda: korvix.generate_keypair(level)),
            "encapsulate": per_call_us(lambda: korvix.encapsulate(pk, level)),
            "decapsulate": per_call_us(lambda: korvix.decapsulate(capsule, sk, level)),
        }
        name = repr(level).split(".")[1]
        if int(level) not in PEERS:
            for op, us in ours.items():
                print(f"{name + ' ' + op:<44} {us:>10.1f} {'-':>10} {'-':>8}")
            continue
        priv_cls, pub_cls = PEERS[int(level)]
        their_key = priv_cls.generate()
        their_pub = their_key.public_key()
        their_pk = their_pub.public_bytes_raw()
        _, their_ct = their_pub.encapsulate()
        theirs_gen = per_call_us(priv_cls.generate)
        theirs_enc_held = per_call_us(their_pub.encapsulate)
        theirs_enc_bytes = per_call_us(lambda: pub_cls.from_public_bytes(their_pk).encapsulate())
        theirs_dec = per_call_us(lambda: their_key.decapsulate(their_ct))
        print(row(f"{name} generate_keypair", ours["generate_keypair"], theirs_gen))
        print(row(f"{name} encapsulate (their held key)", ours["encapsulate"], theirs_enc_held))
        print(row(f"{name} encapsulate (their key from bytes)", ours["encapsulate"],
                  theirs_enc_bytes))
        print(row(f"{name} decapsulate", ours["decapsulate"], theirs_dec))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
