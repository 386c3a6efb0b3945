"""Transit Package engine (encrypt_hybrid / decrypt_hybrid into exactly sized buffers),
checked against the `cryptography` package's ML-KEM and AESGCM where it offers the level."""

import os

import pytest
from cryptography.hazmat.primitives.asymmetric import mlkem
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_testing as t

CAPSULE = {0: 768, 1: 1088, 2: 1568}
PEER = {1: mlkem.MLKEM768PrivateKey, 2: mlkem.MLKEM1024PrivateKey}
DECRYPTION = (False, "Decryption", None)
TOO_SMALL = (False, "InvalidParameter", "Encrypted package too small for the given security level")
levels = pytest.mark.parametrize("level", [0, 1, 2], ids=["512", "768", "1024"])


def ok(result):
    assert result[0] is True, result
    return result[1]


def keypair(level):
    seed = os.urandom(64)
    ek, dk = t.mlkem_keygen_internal(seed[:32], seed[32:], level)
    return seed, ek, dk


@levels
@pytest.mark.parametrize("n", [0, 1, 1000])
def test_round_trip_and_layout(level, n):
    _, ek, dk = keypair(level)
    pt = os.urandom(n)
    package = ok(t.hybrid_encrypt(ek, pt, level))
    assert len(package) == CAPSULE[level] + 28 + n
    assert ok(t.hybrid_decrypt(package, dk, level)) == pt
    assert ok(t.hybrid_encrypt(ek, pt, level)) != package  # fresh capsule and nonce


@pytest.mark.parametrize("level", [1, 2], ids=["768", "1024"])
def test_interoperates_with_cryptography(level):
    seed, ek, dk = keypair(level)
    peer = PEER[level].from_seed_bytes(seed)
    assert peer.public_key().public_bytes_raw() == ek
    L, pt = CAPSULE[level], os.urandom(333)
    # Ours -> theirs: capsule || nonce || tag || ciphertext, the shared secret as the key.
    package = ok(t.hybrid_encrypt(ek, pt, level))
    key = peer.decapsulate(package[:L])
    assert AESGCM(key).decrypt(package[L:L + 12], package[L + 28:] + package[L + 12:L + 28], None) == pt
    # Theirs -> ours.
    key, capsule = peer.public_key().encapsulate()
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, pt, None)
    assert ok(t.hybrid_decrypt(capsule + nonce + sealed[-16:] + sealed[:-16], dk, level)) == pt


def test_size_errors():
    _, ek, dk = keypair(1)
    _, ek512, dk512 = keypair(0)
    assert t.hybrid_encrypt(ek[:-1], b"x", 1) == (False, "InvalidParameter", "encryption key has incorrect size")
    assert t.hybrid_encrypt(ek512, b"x", 1) == (False, "InvalidParameter", "encryption key has incorrect size")
    assert t.hybrid_decrypt(bytes(1115), dk, 1) == TOO_SMALL
    assert t.hybrid_decrypt(bytes(1116), dk, 1) == DECRYPTION  # long enough: judged by its tag
    # The package length is checked before the key; a key of another level is the wrong size.
    assert t.hybrid_decrypt(bytes(1115), dk512, 1) == TOO_SMALL
    assert t.hybrid_decrypt(ok(t.hybrid_encrypt(ek, b"x", 1)), dk512, 1) == (
        False, "InvalidParameter", "decapsulation key has incorrect size")


def test_any_change_fails_and_leaves_no_plaintext():
    # hybrid_decrypt reports ("InternalFault", "plaintext left behind") if a failed
    # open left any non-zero byte in the output buffer.
    _, ek, dk = keypair(1)
    package = ok(t.hybrid_encrypt(ek, os.urandom(200), 1))
    for i in (0, 1087, 1088, 1099, 1100, 1115, 1116, len(package) - 1):  # capsule, nonce, tag, ciphertext
        changed = package[:i] + bytes([package[i] ^ 0x80]) + package[i + 1:]
        assert t.hybrid_decrypt(changed, dk, 1) == DECRYPTION, i
    assert t.hybrid_decrypt(package + b"\x00", dk, 1) == DECRYPTION
    assert t.hybrid_decrypt(package, keypair(1)[2], 1) == DECRYPTION  # another key pair: implicit rejection
