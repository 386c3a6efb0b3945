"""Public-key text forms: URL-safe Base64, the PEM-like armour and the JSON document,
plus the Unicode whitespace handling they share."""

import base64
import random

import pytest

import _korvix_testing as t

LEVELS = [(0, 800), (1, 1184), (2, 1568)]
RNG = random.Random(4321)

PUB_BEGIN = b"-----BEGIN ML-KEM PUBLIC KEY-----"
PUB_END = b"-----END ML-KEM PUBLIC KEY-----"
ENC_BEGIN = b"-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----"

# The Unicode White_Space set, and characters that look like space but are not in it.
WHITE_SPACE = (
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)
NOT_WHITE_SPACE = ["\x1c", "\x1f", "\u180e", "\u200b", "\u2060", "\ufeff", "\u3001", "\u2030"]

B64_ERR = (False, "Base64Decode", "invalid base64 URL-safe string")
SIZE_ERR = (False, "InvalidParameter",
            "decoded public key has incorrect size for the specified security level")
PEM_SIZE_ERR = (False, "InvalidParameter",
                "public key size does not match the specified security level")


def ks(message):
    return (False, "KeySerialization", message)


def key(n=1184):
    return RNG.randbytes(n)


def url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def decode_b64(text: str, level=1):
    return t.decode_public_key_b64(text.encode(), level)


# --- whitespace ---------------------------------------------------------------

def test_whitespace_set_is_exactly_unicode_white_space():
    for ch in WHITE_SPACE:
        assert t.remove_whitespace(f"a{ch}b{ch}".encode()) == b"ab", repr(ch)
        assert t.trim_whitespace(f"{ch}{ch}a{ch}b{ch}".encode()) == f"a{ch}b".encode(), repr(ch)
    for ch in NOT_WHITE_SPACE:
        assert t.remove_whitespace(f"a{ch}b".encode()) == f"a{ch}b".encode(), repr(ch)
        assert t.trim_whitespace(f"{ch}a{ch}".encode()) == f"{ch}a{ch}".encode(), repr(ch)
    everything = "".join(WHITE_SPACE)
    assert t.trim_whitespace(everything.encode()) == b""
    assert t.remove_whitespace(("x" + everything + "y").encode()) == b"xy"


@pytest.mark.parametrize("n", [0, 1, 63, 64, 65, 128, 129, 1580])
def test_wrap_base64_lines(n):
    text = bytes(RNG.choice(b"ABCD") for _ in range(n))
    wrapped = t.wrap_base64_lines(text)
    lines = wrapped.split(b"\n")
    assert b"".join(lines) == text
    assert all(len(line) == 64 for line in lines[:-1])
    assert 0 < len(lines[-1]) <= 64 or n == 0
    assert not wrapped.endswith(b"\n")


# --- URL-safe text ------------------------------------------------------------

@pytest.mark.parametrize("level,size", LEVELS)
def test_url_safe_round_trip_at_each_level(level, size):
    pk = key(size)
    text = t.encode_public_key_b64(pk)
    assert len(text) == {800: 1067, 1184: 1579, 1568: 2091}[size]
    assert text.decode() == url(pk)
    assert t.decode_public_key_b64(text, level) == (True, pk)


def test_url_safe_encoder_takes_any_length():
    assert t.encode_public_key_b64(b"") == b""
    assert t.encode_public_key_b64(b"\xfb\xff") == b"-_8"


@pytest.mark.parametrize(
    "wrap,expected_ok",
    [
        (lambda s: f"\u00a0\u3000 {s}\n\t\u3000", True),
        (lambda s: s + "=", True),
        (lambda s: s + "=====", True),
        (lambda s: f"  {s}==\r\n\u2029", True),   # whitespace is trimmed before '=' is dropped
        (lambda s: s + " =", False),              # ...so '=' then whitespace inside is an error
        (lambda s: s + "=A", False),
        (lambda s: s[:800] + "\n" + s[800:], False),
        (lambda s: s[:800] + "\u00a0" + s[800:], False),
        (lambda s: s.replace("-", "+").replace("_", "/"), False),
        (lambda s: "=" + s, False),
    ],
)
def test_url_safe_reader_trims_whitespace_and_trailing_padding_only(wrap, expected_ok):
    pk = bytes([0xFB, 0xFF]) * 592  # 1184 bytes whose text holds both '-' and '_'
    got = decode_b64(wrap(url(pk)))
    assert got == ((True, pk) if expected_ok else B64_ERR)


@pytest.mark.parametrize(
    "text,expected",
    [
        ("", SIZE_ERR),
        (" \u3000==  ", SIZE_ERR),
        (url(bytes(800)), SIZE_ERR),       # valid text, wrong level
        (url(bytes(1185)), SIZE_ERR),
        (url(bytes(1184))[:-1] + "B", B64_ERR),  # non-zero trailing bits
        (url(bytes(1185)) + "A", B64_ERR),       # dangling character
    ],
    ids=["empty", "only whitespace and padding", "800 bytes", "1185 bytes", "trailing bits",
         "dangling"],
)
def test_url_safe_reader_errors(text, expected):
    assert decode_b64(text) == expected


# --- armour -------------------------------------------------------------------

@pytest.mark.parametrize("level,size", LEVELS)
def test_public_key_armour_layout_and_round_trip(level, size):
    pk = key(size)
    pem = t.public_key_pem(pk)
    lines = pem.split(b"\n")
    assert lines[0] == PUB_BEGIN and lines[-2] == PUB_END and lines[-1] == b""
    body = lines[1:-2]
    assert all(len(line) == 64 for line in body[:-1]) and len(body[-1]) == 44
    assert len(b"".join(body)) == {800: 1068, 1184: 1580, 1568: 2092}[size]
    assert base64.b64decode(b"".join(body), validate=True) == pk
    assert t.load_public_key_pem(pem, level) == (True, pk)
    assert t.load_public_key_pem(pem, (level + 1) % 3) == PEM_SIZE_ERR


def _variants(pk):
    body = base64.b64encode(pk)
    std = t.public_key_pem(pk)
    return {
        "crlf": std.replace(b"\n", b"\r\n"),
        "surrounding text": b"junk -----BEGIN\n" + std + b"trailing\n-----END ML-KEM PUBLIC KEY-----",
        "one long line": PUB_BEGIN + body + PUB_END,
        "odd lines and unicode spaces": PUB_BEGIN + b"\n".join(
            body[i:i + 7] for i in range(0, len(body), 7)
        ).replace(b"A", " A\u3000".encode()) + b"\n\t" + PUB_END,
        "two armours, first wins": std + t.public_key_pem(bytes(len(pk))),
    }


@pytest.mark.parametrize("variant", list(_variants(b"")))
def test_armour_reader_accepts_layout_variations(variant):
    pk = key()
    assert t.load_public_key_pem(_variants(pk)[variant], 1) == (True, pk)


@pytest.mark.parametrize(
    "build,expected",
    [
        (lambda pem: pem.replace(PUB_BEGIN, b""), ks("PEM header not found")),
        (lambda pem: pem.replace(PUB_END, b""), ks("PEM footer not found")),
        # an end line standing only before the begin line does not count
        (lambda pem: PUB_END + b"\n" + pem.replace(PUB_END, b""), ks("PEM footer not found")),
        (lambda pem: pem.replace(PUB_BEGIN, ENC_BEGIN), ks("PEM header not found")),
        (lambda pem: pem.replace(b"=\n", b"\n"), ks("PEM body is not valid Base64 STANDARD")),
        (lambda pem: pem.replace(b"A", b"-", 1), ks("PEM body is not valid Base64 STANDARD")),
        (lambda pem: pem[:40] + b"=" + pem[40:], ks("PEM body is not valid Base64 STANDARD")),
        (lambda pem: PUB_BEGIN + b"\n\n" + PUB_END, PEM_SIZE_ERR),  # empty body: size, not Base64
    ],
)
def test_armour_reader_errors(build, expected):
    pem = t.public_key_pem(key())
    assert b"=\n" in pem  # 1184 bytes: the body ends in one '='
    assert t.load_public_key_pem(build(pem), 1) == expected


def test_armour_codec_is_generic_over_lines_and_message():
    data = key(2450)
    pem = t.armor_encode(b"-B-", b"-E-", data)
    assert pem.startswith(b"-B-\n") and pem.endswith(b"\n-E-\n")
    assert t.armor_decode(pem, b"-B-", b"-E-", "bad body") == (True, data)
    assert t.armor_decode(pem.replace(b"=", b""), b"-B-", b"-E-", "bad body") == ks("bad body")
    assert t.armor_encode(b"B", b"E", b"") == b"B\n\nE\n"


# --- JSON ---------------------------------------------------------------------

@pytest.mark.parametrize("level,size", LEVELS)
def test_json_document_layout_and_round_trip(level, size):
    pk = key(size)
    name = ["ML_KEM_512", "ML_KEM_768", "ML_KEM_1024"][level]
    doc = t.public_key_to_json(pk, level)
    assert doc.decode() == (
        '{"algorithm":"ML-KEM","level":"' + name + '","public_key":"' + url(pk) + '"}'
    )
    assert len(doc) == {800: 1126, 1184: 1638, 1568: 2151}[size]
    assert t.public_key_from_json(doc) == (True, (pk, level))


PK = key()
PK_TEXT = url(PK)


@pytest.mark.parametrize(
    "doc,expected",
    [
        # whitespace (Unicode too) after the colon is skipped; other JSON layout is ignored
        ('{ "algorithm": "ML-KEM",\n "level":\u3000"ML_KEM_768", "public_key":\t"%s" }' % PK_TEXT,
         (True, (PK, 1))),
        # fields in any order; escapes are not interpreted
        ('{"public_key":"%s","level":"ML_KEM_768","algorithm":"ML-KEM"}' % PK_TEXT, (True, (PK, 1))),
        # the pattern is found anywhere, even inside an earlier value
        ('{"c":"\\"algorithm":"RSA","algorithm":"ML-KEM","level":"ML_KEM_768","public_key":"%s"}'
         % PK_TEXT, ks("unsupported algorithm (expected 'ML-KEM')")),
        ('{"algorithm" : "ML-KEM","level":"ML_KEM_768","public_key":"%s"}' % PK_TEXT,
         ks("missing JSON field")),
        # every field is extracted before any value is judged
        ('{"algorithm":"RSA","level":"ML_KEM_768"}', ks("missing JSON field")),
        ('{"algorithm":"RSA","level":"ml_kem_768","public_key":"%s"}' % PK_TEXT,
         ks("unsupported algorithm (expected 'ML-KEM')")),
        ('{"algorithm":"ML-KEM","level":"ml_kem_768","public_key":"%s"}' % PK_TEXT,
         ks("unsupported level in JSON (expected ML_KEM_512/768/1024)")),
        ('{"algorithm":"ML-KEM","level":" ML_KEM_768","public_key":"%s"}' % PK_TEXT,
         ks("unsupported level in JSON (expected ML_KEM_512/768/1024)")),
        ('{"algorithm":"ML-KEM","level":"ML_KEM_768","public_key":"!!"}', B64_ERR),
        ('{"algorithm":"ML-KEM","level":"ML_KEM_512","public_key":"%s"}' % PK_TEXT, SIZE_ERR),
        ('{"algorithm":"ML-KEM","level":"ML_KEM_768","public_key":" %s== "}' % PK_TEXT,
         (True, (PK, 1))),
        ('{"algorithm":"ML-KEM","level":768,"public_key":"%s"}' % PK_TEXT,
         ks("JSON field value is not a string")),
        ('{"algorithm":"ML-KEM","level":"ML_KEM_768","public_key":', ks("JSON field value is not a string")),
        ('{"algorithm":"ML-KEM","level":"ML_KEM_768","public_key":"%s' % PK_TEXT,
         ks("unterminated JSON string value")),
        ("", ks("missing JSON field")),
    ],
    ids=lambda v: None if isinstance(v, tuple) else v[:60],
)
def test_json_reader(doc, expected):
    assert t.public_key_from_json(doc.encode()) == expected


def test_extract_json_string_returns_raw_text():
    assert t.extract_json_string(b'{"a":"x\\"y"}', b"a") == (True, b"x\\")
    assert t.extract_json_string(b'"a":""', b"a") == (True, b"")
    assert t.extract_json_string(b'a":"x"', b"a") == ks("missing JSON field")
    assert t.extract_json_string(b'{"ba":"1","a": \xc2\xa0"2"}', b"a") == (True, b"2")
