"""Secret-key wrapping: HMAC-SHA3-256, the HKDF key derivation and the wrapped blob,
checked against published vectors and an independent reference built from Python's
hmac/hashlib and the cryptography package."""

import hashlib
import hmac
import json
import pathlib
import random

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import _korvix_testing as t

VECTORS = pathlib.Path(__file__).parents[1] / "vectors"
RNG = random.Random(20240817)
LABEL = b"korvix-key-wrap-v1"
SK_SIZES = [1632, 2400, 3168]
ENC_BEGIN = b"-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----"
ENC_END = b"-----END ENCRYPTED ML-KEM PRIVATE KEY-----"
DECRYPTION = (False, "Decryption", None)


def ks(message):
    return (False, "KeySerialization", message)


# --- independent reference ---------------------------------------------------

def ref_hmac(key: bytes, msg: bytes) -> bytes:
    return hmac.new(key, msg, hashlib.sha3_256).digest()


def ref_derive(password: bytes, salt: bytes) -> bytes:
    return ref_hmac(ref_hmac(salt, password), LABEL + b"\x01")


def ref_wrap(sk: bytes, level: int, password: bytes, salt: bytes, nonce: bytes) -> bytes:
    sealed = AESGCM(ref_derive(password, salt)).encrypt(nonce, sk, None)  # ciphertext || tag
    return b"KXPK" + bytes([1, level]) + salt + nonce + sealed


def ref_unwrap(blob: bytes, password: bytes) -> bytes:
    return AESGCM(ref_derive(password, blob[6:22])).decrypt(blob[22:34], blob[34:], None)


# --- HMAC-SHA3-256 -----------------------------------------------------------

HMAC_CASES = json.loads((VECTORS / "hmac_sha3_256.json").read_text())["cases"]


@pytest.mark.parametrize("case", HMAC_CASES, ids=lambda c: f"r{c['revision']}-{c['tgId']}-{c['tcId']}")
def test_hmac_matches_acvp(case):
    key, msg, mac = (bytes.fromhex(case[f]) for f in ("key", "msg", "mac"))
    assert len(key) * 8 == case["keyLen"] and len(msg) * 8 == case["msgLen"]
    # ACVP MACs are the leftmost macLen bits.
    assert t.hmac_sha3_256(key, msg)[: case["macLen"] // 8] == mac


def test_acvp_vectors_cover_the_block_boundary():
    key_lens = {c["keyLen"] // 8 for c in HMAC_CASES}
    assert min(key_lens) <= 16 and any(k > 136 for k in key_lens)


@pytest.mark.parametrize("key_len", [0, 1, 16, 32, 135, 136, 137, 300])
@pytest.mark.parametrize("msg_len", [0, 1, 135, 136, 137, 1000])
def test_hmac_matches_python(key_len, msg_len):
    key, msg = RNG.randbytes(key_len), RNG.randbytes(msg_len)
    assert t.hmac_sha3_256(key, msg) == ref_hmac(key, msg)


# --- key derivation ----------------------------------------------------------

@pytest.mark.parametrize("password", [b"", b"x", b"correct horse battery staple", bytes(range(256)) * 3])
def test_derive_wrap_key_is_hkdf_sha3_256(password):
    salt = RNG.randbytes(16)
    key = t.derive_wrap_key(password, salt)
    assert key == ref_derive(password, salt)
    hkdf = HKDF(algorithm=hashes.SHA3_256(), length=32, salt=salt, info=LABEL)
    assert key == hkdf.derive(password)


# --- wrapping ----------------------------------------------------------------

def wrap(sk, level, password, salt=None, nonce=None):
    salt = RNG.randbytes(16) if salt is None else salt
    nonce = RNG.randbytes(12) if nonce is None else nonce
    return t.wrap_secret_key(sk, level, password, salt, nonce)


@pytest.mark.parametrize("level", [0, 1, 2])
@pytest.mark.parametrize("password", [b"", "contraseña".encode()])
def test_blob_agrees_with_reference_both_ways(level, password):
    sk = RNG.randbytes(SK_SIZES[level])
    salt, nonce = RNG.randbytes(16), RNG.randbytes(12)
    ok, blob = wrap(sk, level, password, salt, nonce)
    assert ok
    assert len(blob) == 50 + SK_SIZES[level] == [1682, 2450, 3218][level]
    assert blob == ref_wrap(sk, level, password, salt, nonce)
    assert ref_unwrap(blob, password) == sk
    # a blob written by the reference opens here
    other = RNG.randbytes(SK_SIZES[level])
    assert t.unwrap_secret_key(ref_wrap(other, level, password, salt, nonce), password) == (
        True, (other, level))


@pytest.mark.parametrize("level,size", [(0, 1631), (0, 2400), (1, 1632), (1, 2401), (2, 0)])
def test_wrap_refuses_key_of_another_size(level, size):
    assert wrap(bytes(size), level, b"pw") == (
        False, "InvalidParameter", "secret key size does not match the specified security level")


def test_encrypted_armour_sizes_and_crlf():
    for level, total, body in [(0, 2368, 2244), (1, 3408, 3268), (2, 4448, 4292)]:
        _, blob = wrap(bytes(SK_SIZES[level]), level, b"pw")
        pem = t.armor_encode(ENC_BEGIN, ENC_END, blob)
        assert len(pem) == total
        assert len(pem.replace(b"\n", b"")) - len(ENC_BEGIN) - len(ENC_END) == body
        crlf = pem.replace(b"\n", b"\r\n")
        assert t.armor_decode(crlf, ENC_BEGIN, ENC_END, "bad") == (True, blob)


# --- unwrapping: the order of the checks --------------------------------------

PASSWORD = b"hunter2"
SK768 = RNG.randbytes(2400)
BLOB = ref_wrap(SK768, 1, PASSWORD, RNG.randbytes(16), RNG.randbytes(12))


def patch(blob, at, value):
    b = bytearray(blob)
    b[at] = value
    return bytes(b)


def flip(blob, at):
    return patch(blob, at, blob[at] ^ 0x01)


UNWRAP_ORDER = [
    ("valid", BLOB, PASSWORD, (True, (SK768, 1))),
    ("empty", b"", PASSWORD, ks("wrapped blob is too short to contain a valid header")),
    ("49 bytes", BLOB[:49], PASSWORD, ks("wrapped blob is too short to contain a valid header")),
    ("49 bytes, bad magic", b"XXXX" + BLOB[4:49], PASSWORD,
     ks("wrapped blob is too short to contain a valid header")),
    ("50 bytes, valid header", BLOB[:34] + BLOB[-16:], PASSWORD, DECRYPTION),
    ("bad magic and version", b"KXPL\x02" + BLOB[5:], PASSWORD, ks("invalid magic bytes in wrapped blob")),
    ("lower-case magic", b"kxpk" + BLOB[4:], PASSWORD, ks("invalid magic bytes in wrapped blob")),
    ("version 2 and level 3", b"KXPK\x02\x03" + BLOB[6:], PASSWORD, ks("unsupported wrapped blob version")),
    ("version 0", patch(BLOB, 4, 0), PASSWORD, ks("unsupported wrapped blob version")),
    ("level 3", patch(BLOB, 5, 3), PASSWORD, ks("unknown level_id in wrapped blob")),
    ("level 255", patch(BLOB, 5, 255), PASSWORD, ks("unknown level_id in wrapped blob")),
    ("level 1 -> 0, tag still good", patch(BLOB, 5, 0), PASSWORD, DECRYPTION),
    ("level 1 -> 2", patch(BLOB, 5, 2), PASSWORD, DECRYPTION),
    ("last byte removed", BLOB[:-1], PASSWORD, DECRYPTION),
    ("byte appended", BLOB + b"\x00", PASSWORD, DECRYPTION),
    ("password off by one byte", BLOB, b"hunter3", DECRYPTION),
    ("empty password", BLOB, b"", DECRYPTION),
    ("salt altered", flip(BLOB, 6), PASSWORD, DECRYPTION),
    ("nonce altered", flip(BLOB, 33), PASSWORD, DECRYPTION),
    ("ciphertext altered", flip(BLOB, 34 + 1000), PASSWORD, DECRYPTION),
    ("tag altered", flip(BLOB, len(BLOB) - 1), PASSWORD, DECRYPTION),
]


@pytest.mark.parametrize("blob,password,expected", [c[1:] for c in UNWRAP_ORDER],
                         ids=[c[0] for c in UNWRAP_ORDER])
def test_unwrap_checks_in_order(blob, password, expected):
    assert t.unwrap_secret_key(blob, password) == expected


def test_empty_password_round_trip_and_fresh_salt_gives_fresh_blob():
    sk = RNG.randbytes(1632)
    _, a = wrap(sk, 0, b"")
    _, b = wrap(sk, 0, b"")
    assert a != b
    assert t.unwrap_secret_key(a, b"") == t.unwrap_secret_key(b, b"") == (True, (sk, 0))
