"""Public-key text forms and password-wrapped secret keys through the Python API."""

import hashlib
import hmac
import os

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_core as core
from _korvix_core import DecryptionError, InvalidParameterError, KeySerializationError, KorvixError, SecurityLevel

L512, L768, L1024 = SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024
# level: (b64 length, json length, pem body length, blob length, encrypted pem length)
# SecurityLevel is unhashable by design, so tables are keyed by int(level).
LENGTHS = {512: (1067, 1126, 1068, 1682, 2368), 768: (1579, 1638, 1580, 2450, 3408),
           1024: (2091, 2151, 2092, 3218, 4448)}
LEVEL_ID = {512: 0, 768: 1, 1024: 2}
LEVELS = [L512, L768, L1024]


@pytest.fixture(scope="module")
def pairs():
    return {int(level): core.generate_keypair(level) for level in LEVELS}


def reference_wrap_key(password, salt):
    prk = hmac.new(salt, password, hashlib.sha3_256).digest()
    return hmac.new(prk, b"korvix-key-wrap-v1\x01", hashlib.sha3_256).digest()


@pytest.mark.parametrize("level", LEVELS, ids=repr)
def test_public_key_forms_round_trip(pairs, level):
    kp = pairs[int(level)]
    b64_len, json_len, body_len, _, _ = LENGTHS[int(level)]
    text = kp.public_key_b64()
    assert len(text) == b64_len and text == core.serialize_public_key(kp.public_key)
    assert core.deserialize_public_key(text, level) == kp.public_key
    doc = kp.public_key_json()
    assert len(doc) == json_len
    assert doc == ('{"algorithm":"ML-KEM","level":"%s","public_key":"%s"}'
                   % (repr(level).split(".")[1], text))
    assert core.load_public_key_json(doc) == (kp.public_key, level)
    assert core.load_public_key_json(doc)[1] is level
    pem = kp.public_key_pem()
    lines = pem.split("\n")
    assert lines[0] == "-----BEGIN ML-KEM PUBLIC KEY-----"
    assert lines[-2:] == ["-----END ML-KEM PUBLIC KEY-----", ""]
    assert len("".join(lines[1:-2])) == body_len and all(len(x) == 64 for x in lines[1:-3])
    assert core.load_public_key_pem(pem, level) == kp.public_key
    assert core.load_public_key_pem("junk\r\n" + pem.replace("\n", "\r\n") + "trailer",
                                    level) == kp.public_key


def test_public_key_reader_errors(pairs):
    kp = pairs[768]
    text = kp.public_key_b64()
    assert core.deserialize_public_key("\u00a0\u3000 " + text + "==\n") == kp.public_key
    cases = [
        (lambda: core.deserialize_public_key("%%%%"), KorvixError,
         "base64 decode error: invalid base64 URL-safe string"),
        (lambda: core.deserialize_public_key(text[:700] + "\n" + text[700:]), KorvixError,
         "base64 decode error: invalid base64 URL-safe string"),
        (lambda: core.deserialize_public_key(text, L512), InvalidParameterError,
         "decoded public key has incorrect size for the specified security level"),
        (lambda: core.deserialize_public_key(" == "), InvalidParameterError,
         "decoded public key has incorrect size for the specified security level"),
        (lambda: core.load_public_key_pem(kp.public_key_pem(), L1024), InvalidParameterError,
         "public key size does not match the specified security level"),
        (lambda: core.load_public_key_pem("-----END ML-KEM PUBLIC KEY-----\n"
                                          "-----BEGIN ML-KEM PUBLIC KEY-----\nAAAA\n"),
         KeySerializationError, "PEM footer not found"),
        (lambda: core.load_public_key_pem("nothing"), KeySerializationError,
         "PEM header not found"),
        (lambda: core.load_public_key_json(
            '{"algorithm" : "ML-KEM","level":"ML_KEM_768","public_key":"%s"}' % text),
         KeySerializationError, "missing JSON field"),
        (lambda: core.load_public_key_json('{"algorithm":"RSA","level":"ML_KEM_768"}'),
         KeySerializationError, "missing JSON field"),
        (lambda: core.load_public_key_json(
            '{"algorithm":"ML-KEM","level":"ml_kem_768","public_key":"%s"}' % text),
         KeySerializationError, "unsupported level in JSON (expected ML_KEM_512/768/1024)"),
    ]
    for call, exc_type, message in cases:
        with pytest.raises(exc_type) as ei:
            call()
        assert type(ei.value) is exc_type and str(ei.value) == message


@pytest.mark.parametrize("level", LEVELS, ids=repr)
def test_secret_key_export_and_load(pairs, level):
    kp = pairs[int(level)]
    _, _, _, blob_len, pem_len = LENGTHS[int(level)]
    blob = kp.export_secret_key_raw(b"hunter2")
    assert len(blob) == blob_len and blob[:6] == b"KXPK\x01" + bytes([LEVEL_ID[int(level)]])
    assert core.load_secret_key_raw(blob, b"hunter2") == (kp.secret_key, level)
    # the reference opens ours ...
    key = reference_wrap_key(b"hunter2", blob[6:22])
    assert AESGCM(key).decrypt(blob[22:34], blob[34:], None) == kp.secret_key
    # ... and ours opens the reference's
    salt, nonce = os.urandom(16), os.urandom(12)
    ref = (b"KXPK\x01" + bytes([LEVEL_ID[int(level)]]) + salt + nonce
           + AESGCM(reference_wrap_key(b"", salt)).encrypt(nonce, kp.secret_key, None))
    assert core.load_secret_key_raw(ref, b"") == (kp.secret_key, level)
    pem = kp.export_secret_key_pem(password=b"")
    assert len(pem) == pem_len
    assert pem.startswith("-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----\n")
    assert core.load_secret_key_pem(pem.replace("\n", "\r\n"), b"") == (kp.secret_key, level)
    assert blob != kp.export_secret_key_raw(b"hunter2")


def test_secret_key_load_errors(pairs):
    kp = pairs[768]
    blob = kp.export_secret_key_raw(b"pw")
    with_level_0 = blob[:5] + b"\x00" + blob[6:]
    cases = [
        (lambda: core.load_secret_key_raw(blob, b"pX"), DecryptionError,
         "AES-GCM authentication tag verification failed"),
        (lambda: core.load_secret_key_raw(blob[:-1], b"pw"), DecryptionError,
         "AES-GCM authentication tag verification failed"),
        (lambda: core.load_secret_key_raw(with_level_0, b"pw"), DecryptionError,
         "AES-GCM authentication tag verification failed"),
        (lambda: core.load_secret_key_raw(blob[:49], b"pw"), KeySerializationError,
         "wrapped blob is too short to contain a valid header"),
        (lambda: core.load_secret_key_raw(blob[:50], b"pw"), DecryptionError,
         "AES-GCM authentication tag verification failed"),
        (lambda: core.load_secret_key_raw(b"XXXX\x02" + blob[5:], b"pw"), KeySerializationError,
         "invalid magic bytes in wrapped blob"),
        (lambda: core.load_secret_key_raw(b"KXPK\x02" + blob[5:], b"pw"), KeySerializationError,
         "unsupported wrapped blob version"),
        (lambda: core.load_secret_key_raw(blob[:5] + b"\x03" + blob[6:], b"pw"),
         KeySerializationError, "unknown level_id in wrapped blob"),
        (lambda: core.load_secret_key_pem(kp.public_key_pem(), b"pw"), KeySerializationError,
         "PEM header not found"),
        (lambda: core.load_secret_key_pem(
            "-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----\nAAA\n"
            "-----END ENCRYPTED ML-KEM PRIVATE KEY-----\n", b"pw"),
         KeySerializationError, "PEM ENCRYPTED body is not valid Base64 STANDARD"),
    ]
    for call, exc_type, message in cases:
        with pytest.raises(exc_type) as ei:
            call()
        assert type(ei.value) is exc_type and str(ei.value) == message
    for call, param in [(lambda: kp.export_secret_key_raw("pw"), "password"),
                        (lambda: core.load_secret_key_pem(b"pem", b"pw"), "pem"),
                        (lambda: core.load_secret_key_raw(blob, None), "password")]:
        with pytest.raises(TypeError) as ei:
            call()
        assert ei.value.__notes__ == [f"while processing '{param}'"]
