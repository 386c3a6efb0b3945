"""HMAC-SHA-256 and HKDF-SHA-256 through korvix.hazmat: RFC 5869 vectors, the
standard library's hmac and `cryptography`'s HKDF on inputs around the SHA-256
block and padding boundaries, and the argument rules of the second module."""

import hmac
import json
import os
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import _korvix_testing as t
import korvix
from helpers import forced
from korvix import hazmat

HKDF_VECTORS = json.loads((Path(__file__).parents[1] / "vectors" / "hkdf_sha256_rfc5869.json").read_text())

# Around one and two blocks, and 55/56 where the length field stops fitting
# in the message's last block.
EDGE_LENGTHS = [0, 1, 31, 32, 33, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200, 4095, 4096, 70_000]


def cryptography_hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(hashes.SHA256(), length, salt or None, info).derive(ikm)


@pytest.mark.parametrize("case", HKDF_VECTORS["cases"], ids=lambda c: f"tc{c['tc']}")
def test_hkdf_rfc5869_vectors(case):
    okm = hazmat.hkdf_sha256(
        bytes.fromhex(case["ikm"]),
        salt=bytes.fromhex(case["salt"]),
        info=bytes.fromhex(case["info"]),
        length=case["L"],
    )
    assert okm == bytes.fromhex(case["okm"])
    # The extract step alone is HMAC(salt or 32 zero bytes, IKM).
    salt = bytes.fromhex(case["salt"]) or bytes(32)
    assert hazmat.hmac_sha256(salt, bytes.fromhex(case["ikm"])) == bytes.fromhex(case["prk"])


@pytest.mark.parametrize("key_len", [0, 1, 32, 63, 64, 65, 200])
@pytest.mark.parametrize("data_len", EDGE_LENGTHS)
def test_hmac_matches_stdlib(key_len, data_len):
    key, data = os.urandom(key_len), os.urandom(data_len)
    assert hazmat.hmac_sha256(key, data) == hmac.digest(key, data, "sha256")


@pytest.mark.parametrize("ikm_len", [0, 1, 32, 64, 65, 5000])
@pytest.mark.parametrize("salt_len", [0, 1, 32, 64, 65])
def test_hkdf_matches_cryptography(ikm_len, salt_len):
    ikm, salt, info = os.urandom(ikm_len), os.urandom(salt_len), os.urandom(ikm_len % 70)
    for length in (0, 1, 31, 32, 33, 64, 65, 255 * 32):
        assert hazmat.hkdf_sha256(ikm, salt=salt, info=info, length=length) == cryptography_hkdf(
            ikm, salt, info, length
        )


@pytest.mark.parametrize("b", t.backends("sha256"))
def test_hmac_and_hkdf_on_each_sha256_backend(b):
    with forced("sha256", b):
        for n in (0, 55, 56, 64, 65, 1000):
            key, data = os.urandom(n % 70 + 1), os.urandom(n)
            assert hazmat.hmac_sha256(key, data) == hmac.digest(key, data, "sha256")
            assert hazmat.hkdf_sha256(data, salt=key, info=key, length=n) == cryptography_hkdf(data, key, key, n)


def test_hkdf_defaults_are_empty_salt_and_info_and_32_bytes():
    ikm = os.urandom(40)
    assert hazmat.hkdf_sha256(ikm) == cryptography_hkdf(ikm, b"", b"", 32)
    # An empty salt is the same key to HMAC as 32 zero bytes.
    assert hazmat.hkdf_sha256(ikm) == hazmat.hkdf_sha256(ikm, salt=bytes(32))


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_bytes_like_arguments_are_accepted(kind):
    key, data = os.urandom(20), os.urandom(100)
    assert hazmat.hmac_sha256(kind(key), kind(data)) == hmac.digest(key, data, "sha256")
    assert hazmat.hkdf_sha256(kind(key), salt=kind(data), info=kind(data)) == cryptography_hkdf(
        key, data, data, 32
    )


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: hazmat.hkdf_sha256(b"k", length=255 * 32 + 1), korvix.InvalidParameterError),
        (lambda: hazmat.hkdf_sha256(b"k", length=-1), korvix.InvalidParameterError),
        (lambda: hazmat.hkdf_sha256(b"k", length=2**70), korvix.InvalidParameterError),
        (lambda: hazmat.hkdf_sha256(b"k", length=32.0), TypeError),
        (lambda: hazmat.hkdf_sha256(b"k", b"salt"), TypeError),  # salt is keyword-only
        (lambda: hazmat.hkdf_sha256(b"k", salt=None), TypeError),
        (lambda: hazmat.hkdf_sha256(ikm="text"), TypeError),
        (lambda: hazmat.hkdf_sha256(b"k", sallt=b""), TypeError),
        (lambda: hazmat.hmac_sha256(b"k"), TypeError),
        (lambda: hazmat.hmac_sha256(b"k", "text"), TypeError),
        (lambda: hazmat.hmac_sha256(b"k", memoryview(bytes(8))[::2]), BufferError),  # not contiguous
    ],
)
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_errors_are_the_classes_of_korvix():
    with pytest.raises(korvix.KorvixError) as info:
        hazmat.hkdf_sha256(b"k", length=10_000)
    assert type(info.value) is korvix.InvalidParameterError


def test_module_names():
    import _korvix_native

    # korvix.hazmat shows every name of the module except the entry points that korvix.xwing,
    # korvix.hpke and korvix.transit wrap
    wrapped = {n for n in _korvix_native.__all__
               if n.startswith(("xwing_", "hpke_", "HPKE", "transit_"))}
    assert sorted(hazmat.__all__) == sorted(set(_korvix_native.__all__) - wrapped)
    for name in hazmat.__all__:
        assert getattr(hazmat, name) is getattr(_korvix_native, name)
