"""Both Base64 configurations against Python's base64 module (RFC 4648)."""

import base64
import random

import pytest

import _korvix_testing as t

RNG = random.Random(0x6B6F72)
LENGTHS = list(range(0, 70)) + [RNG.randrange(70, 5000) for _ in range(30)]


def _url(data: bytes) -> bytes:
    return base64.urlsafe_b64encode(data).rstrip(b"=")


@pytest.mark.parametrize("n", LENGTHS)
def test_encode_matches_python_and_round_trips(n):
    data = RNG.randbytes(n)
    url = t.base64_url_encode(data)
    std = t.base64_std_encode(data)
    assert url == _url(data)
    assert std == base64.b64encode(data)
    assert len(url) == t.base64_url_encoded_size(n)
    assert t.base64_url_decode(url) == data
    assert t.base64_std_decode(std) == data


def test_alphabets_differ_only_in_the_last_two_symbols():
    data = bytes([0xFB, 0xFF])
    assert t.base64_url_encode(data) == b"-_8"
    assert t.base64_std_encode(data) == b"+/8="
    every_value = bytes(range(256)) * 3
    assert t.base64_url_decode(_url(every_value)) == every_value


@pytest.mark.parametrize("text", [b"QUJD=", b"QUI=", b"QQ==", b"QQ=", b"=", b"QU=I"])
def test_url_decoder_refuses_padding(text):
    assert t.base64_url_decode(text) is None


@pytest.mark.parametrize(
    "text",
    [
        b"Q",          # dangling single character
        b"QUJDR",      # dangling after a full group
        b"QR",         # 4 trailing bits not zero (canonical: QQ)
        b"QUJ",        # 2 trailing bits not zero (canonical: QUI)
        b"+/8",        # standard alphabet
        b"QU JD",      # interior space
        b"QUJD\n",
        b"QU\x00D",
        b"QU\xc3\xa9",  # non-ASCII
        b"QUJD.",
    ],
)
def test_url_decoder_refuses_malformed(text):
    assert t.base64_url_decode(text) is None


@pytest.mark.parametrize(
    "text",
    [
        b"QQ",         # missing padding
        b"QUI",
        b"QQ=",        # short padding
        b"QUI==",      # extra padding
        b"QQ===",
        b"Q===",
        b"====",
        b"QUJD====",
        b"QQ==QUJD",   # padding inside
        b"QU=D",
        b"QR==",       # non-zero trailing bits
        b"QUJ=",
        b"-_8=",       # URL-safe alphabet
        b"QUJD QUJD",
        b"QUJD\n",
        b"QU\xffD",
    ],
)
def test_std_decoder_refuses_malformed(text):
    assert t.base64_std_decode(text) is None


def test_decoders_agree_with_python_on_random_mutations():
    """Flip one character of valid texts; whatever Python's strict decoder refuses,
    or accepts only non-canonically, ours must refuse too, and vice versa."""
    symbols = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_= \n.\x00\xff"
    for _ in range(2000):
        data = RNG.randbytes(RNG.randrange(0, 12))
        for encode, decode, py_decode in (
            (base64.b64encode, t.base64_std_decode, _py_std_strict),
            (_url, t.base64_url_decode, _py_url_strict),
        ):
            text = bytearray(encode(data))
            if text:
                text[RNG.randrange(len(text))] = RNG.choice(symbols)
            assert decode(bytes(text)) == py_decode(bytes(text)), bytes(text)


def _py_std_strict(text: bytes):
    try:
        out = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    return out if base64.b64encode(out) == text else None


def _py_url_strict(text: bytes):
    if b"=" in text or len(text) % 4 == 1:
        return None
    try:
        out = base64.b64decode(
            text.replace(b"-", b"+").replace(b"_", b"/") + b"=" * (-len(text) % 4),
            validate=True,
        )
    except ValueError:
        return None
    if b"+" in text or b"/" in text:
        return None
    return out if _url(out) == text else None
