"""The age conformance suite (C2SP CCTV, tests/vectors/age/testdata): every file gives the
outcome its header names, through korvix.age's streaming reader.

Each expected outcome maps to one error class; for "payload failure" (and success) the
plaintext the reader released before the outcome must hash to the file's `payload`.
"""

import hashlib
import io
import pathlib
import zlib

import pytest

from korvix import age

TESTDATA = pathlib.Path(__file__).parents[1] / "vectors" / "age" / "testdata"

OUTCOMES = {
    "success": None,
    "header failure": age.HeaderError,
    "no match": age.NoIdentityMatchError,
    "HMAC failure": age.HeaderMacError,
    "payload failure": age.PayloadError,
    "armor failure": age.ArmorError,
}


def load(path):
    """(header fields as lists, age input bytes) of one vector file."""
    raw = path.read_bytes()
    head, _, body = raw.partition(b"\n\n")
    fields = {}
    for line in head.decode().splitlines():
        key, _, value = line.partition(": ")
        fields.setdefault(key, []).append(value)
    if fields.get("compressed") == ["zlib"]:
        body = zlib.decompress(body)
    return fields, body


def identities(fields):
    found = [age.parse_identity(text) for text in fields.get("identity", [])]
    found += [age.ScryptIdentity(p, max_work_factor=age.MAX_SCRYPT_WORK_FACTOR)
              for p in fields.get("passphrase", [])]
    return found


def decrypt_releasing(data, ids, armor):
    """The plaintext released, and the exception that ended reading (or None)."""
    released = []
    try:
        with age.open_decrypt(io.BytesIO(data), ids, armor=armor) as reader:
            while chunk := reader.read1():
                released.append(chunk)
    except age.AgeError as exc:
        return b"".join(released), exc
    return b"".join(released), None


def test_the_suite_is_complete():
    assert len(list(TESTDATA.iterdir())) == 143


@pytest.mark.parametrize("path", sorted(TESTDATA.iterdir()), ids=lambda p: p.name)
def test_vector(path):
    fields, data = load(path)
    expect = fields["expect"][0]
    released, error = decrypt_releasing(data, identities(fields), fields.get("armored") == ["yes"])
    wanted = OUTCOMES[expect]
    if wanted is age.NoIdentityMatchError and b"\n-> scrypt " in data:
        wanted = age.IncorrectPassphraseError  # its subclass, for a passphrase that fails
    if wanted is None:
        assert error is None, f"{expect} expected, got {error!r}"
    else:
        assert type(error) is wanted, f"{expect} expected, got {error!r}"
    if "payload" in fields:
        assert hashlib.sha256(released).hexdigest() == fields["payload"][0]
    else:
        assert released == b""
