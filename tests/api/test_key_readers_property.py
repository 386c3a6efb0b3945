"""Every key reader, fed random and mutated input, either succeeds or returns one of
its documented errors; it never crashes or reports anything else."""

import base64
import random

from hypothesis import HealthCheck, event, given, settings, strategies as st

import _korvix_testing as t

RNG = random.Random(99)
PK = RNG.randbytes(1184)
SK = RNG.randbytes(2400)
PASSWORD = b"pw"
PEM = t.public_key_pem(PK).decode()
JSON = t.public_key_to_json(PK, 1).decode()
URL = t.encode_public_key_b64(PK).decode()
BLOB = t.wrap_secret_key(SK, 1, PASSWORD, bytes(16), bytes(12))[1]

KS = "KeySerialization"
URL_ERRORS = {
    ("Base64Decode", "invalid base64 URL-safe string"),
    ("InvalidParameter", "decoded public key has incorrect size for the specified security level"),
}
PEM_ERRORS = {
    (KS, "PEM header not found"),
    (KS, "PEM footer not found"),
    (KS, "PEM body is not valid Base64 STANDARD"),
    ("InvalidParameter", "public key size does not match the specified security level"),
}
JSON_ERRORS = URL_ERRORS | {
    (KS, "missing JSON field"),
    (KS, "JSON field value is not a string"),
    (KS, "unterminated JSON string value"),
    (KS, "unsupported algorithm (expected 'ML-KEM')"),
    (KS, "unsupported level in JSON (expected ML_KEM_512/768/1024)"),
}
BLOB_ERRORS = {
    (KS, "wrapped blob is too short to contain a valid header"),
    (KS, "invalid magic bytes in wrapped blob"),
    (KS, "unsupported wrapped blob version"),
    (KS, "unknown level_id in wrapped blob"),
    ("Decryption", None),
}

# Pieces a mutation may splice in: format syntax, Base64 symbols, Unicode whitespace.
FRAGMENTS = ["-----BEGIN ML-KEM PUBLIC KEY-----", "-----END ML-KEM PUBLIC KEY-----", "=", "==",
             '"', ":", '"level":', '"public_key":"', "\\", "\r\n", "\u3000", "\xa0", "+", "/",
             "-", "_", "A", "ML_KEM_512", "\x00", "é", "\U0001f600"]


# Readers receive UTF-8 (the binding refuses lone surrogates before they get here).
UTF8_CHARS = st.characters(codec="utf-8")


@st.composite
def mutated(draw, base):
    text = base
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(text)))
        kind = draw(st.sampled_from(["insert", "delete", "replace", "truncate"]))
        piece = draw(st.sampled_from(FRAGMENTS) | st.text(UTF8_CHARS, max_size=3))
        if kind == "insert":
            text = text[:at] + piece + text[at:]
        elif kind == "delete":
            text = text[:at] + text[at + draw(st.integers(1, 70)):]
        elif kind == "replace":
            text = text[:at] + piece + text[at + len(piece):]
        else:
            text = text[:at]
    return text


def texts(base):
    pieces = st.lists(st.sampled_from(FRAGMENTS) | UTF8_CHARS, max_size=60).map("".join)
    return mutated(base) | pieces


def check(result, errors, expected_value):
    event("ok" if result[0] else str(result[2] or result[1]))
    if result[0]:
        assert result[1] == expected_value or expected_value is None
    else:
        assert result[1:] in errors


# Derandomized so CI is repeatable; raise max_examples locally to search further.
PROPERTY = settings(max_examples=300, deadline=None, derandomize=True,
                   suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(texts(URL))
def test_url_safe_reader(text):
    result = t.decode_public_key_b64(text.encode(), 1)
    check(result, URL_ERRORS, None)
    if result[0]:
        assert t.encode_public_key_b64(result[1]).decode() == text.strip().rstrip("=")


@PROPERTY
@given(texts(PEM))
def test_armour_reader(text):
    result = t.load_public_key_pem(text.encode(), 1)
    check(result, PEM_ERRORS, None)
    if result[0]:
        start = text.index("-----BEGIN ML-KEM PUBLIC KEY-----") + 33
        body = text[start:text.index("-----END ML-KEM PUBLIC KEY-----", start)]
        assert result[1] == base64.b64decode("".join(body.split()).encode(), validate=True)


@PROPERTY
@given(texts(JSON))
def test_json_reader(text):
    result = t.public_key_from_json(text.encode())
    check(result, JSON_ERRORS, None)


@PROPERTY
@given(st.data())
def test_blob_reader(data):
    b = bytearray(BLOB)
    for _ in range(data.draw(st.integers(1, 3))):
        kind = data.draw(st.sampled_from(["flip", "truncate", "extend", "header"]))
        if kind == "flip" and b:
            at = data.draw(st.integers(0, len(b) - 1))
            b[at] ^= data.draw(st.integers(0, 255))
        elif kind == "truncate":
            del b[data.draw(st.integers(0, len(b))):]
        elif kind == "extend":
            b += data.draw(st.binary(max_size=20))
        elif kind == "header" and len(b) > 5:
            b[data.draw(st.integers(0, 5))] = data.draw(st.integers(0, 255))
    # Only the untouched blob may open, and then to the original key.
    check(t.unwrap_secret_key(bytes(b), PASSWORD), BLOB_ERRORS, (SK, 1))
