"""What one password guess costs an attacker who holds a stored secret key, measured in the
same run for:

- a korvix identity file protected at the default scrypt cost (korvix.keys),
- the v1 wrapped blob of KeyPair.export_secret_key_raw (HKDF, no work factor),
- for context, the `cryptography` package's encrypted PKCS#8 (BestAvailableEncryption).

Each guess is a wrong password through the public loading call, as a plain Python loop
would try them. Also prints the cost of the key-format conversions beside `cryptography`.

    PYTHONPATH=python python3 bench/bench_keys.py
"""

import pathlib
import sys

from cryptography.hazmat.primitives import serialization as ser
from cryptography.hazmat.primitives.asymmetric import mlkem

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import per_call_us, row  # noqa: E402

import korvix  # noqa: E402
from korvix import keys  # noqa: E402


def refused(load, error):
    """A call that tries one wrong password and expects it to be refused."""

    def guess():
        try:
            load()
        except error:
            return
        raise AssertionError("a wrong password was accepted")

    return guess


def guess_costs(identity):
    """Microseconds per wrong guess: identity file, v1 blob, cryptography's PKCS#8."""
    text = keys.dump_identity(identity, "the right passphrase")
    blob = korvix.generate_keypair().export_secret_key_raw(b"the right passphrase")
    peer = mlkem.MLKEM768PrivateKey.from_seed_bytes(identity.seed).private_bytes(
        ser.Encoding.PEM,
        ser.PrivateFormat.PKCS8,
        ser.BestAvailableEncryption(b"the right passphrase"),
    )
    return {
        f"identity file, scrypt n=2^{keys.DEFAULT_COST.n.bit_length() - 1} r={keys.DEFAULT_COST.r} "
        f"p={keys.DEFAULT_COST.p}": per_call_us(
            refused(lambda: keys.load_identity(text, "a wrong guess"), keys.PassphraseError),
            min_time=0.2,
            repeats=3,
        ),
        "v1 blob (HKDF-SHA3-256)": per_call_us(
            refused(
                lambda: korvix.load_secret_key_raw(blob, b"a wrong guess"), korvix.DecryptionError
            )
        ),
        "cryptography encrypted PKCS#8": per_call_us(
            refused(lambda: ser.load_pem_private_key(peer, b"a wrong guess"), ValueError),
            min_time=0.2,
            repeats=3,
        ),
    }


def main():
    identity = keys.generate_identity()
    costs = guess_costs(identity)
    print(f"{'one wrong guess':<44} {'us/guess':>12} {'guesses/s':>12}")
    for name, us in costs.items():
        print(f"{name:<44} {us:>12.1f} {1e6 / us:>12.1f}")
    file_us, blob_us, peer_us = costs.values()
    print(f"identity file / v1 blob cost per guess: {file_us / blob_us:,.0f}x")
    print(f"identity file / cryptography PKCS#8 cost per guess: {file_us / peer_us:,.1f}x")

    seed = identity.seed
    peer = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    der = keys.identity_to_pkcs8_der(identity)
    spki = keys.public_key_to_spki_der(identity.public_key)
    print()
    print(f"{'conversion (ML-KEM-768)':<44} {'ours us':>10} {'peer us':>10} {'ratio':>8}")
    pairs = [
        (
            "PKCS#8 seed DER -> key",
            lambda: keys.identity_from_pkcs8(der),
            lambda: ser.load_der_private_key(der, None),
        ),
        (
            "key -> PKCS#8 seed DER",
            lambda: keys.identity_to_pkcs8_der(identity),
            lambda: peer.private_bytes(
                ser.Encoding.DER, ser.PrivateFormat.PKCS8, ser.NoEncryption()
            ),
        ),
        (
            "SPKI DER -> public key",
            lambda: keys.public_key_from_spki(spki),
            lambda: ser.load_der_public_key(spki),
        ),
        (
            "public key -> SPKI DER",
            lambda: keys.public_key_to_spki_der(identity.public_key),
            lambda: peer.public_key().public_bytes(
                ser.Encoding.DER, ser.PublicFormat.SubjectPublicKeyInfo
            ),
        ),
    ]
    for name, ours, theirs in pairs:
        print(row(name, per_call_us(ours), per_call_us(theirs)), flush=True)


if __name__ == "__main__":
    main()
