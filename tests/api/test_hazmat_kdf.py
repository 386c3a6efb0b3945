"""HMAC and HKDF on SHA-256 and SHA-512 through korvix.hazmat: RFC 5869 and
Wycheproof vectors, the standard library's hmac and `cryptography`'s HKDF on
inputs around the block and padding boundaries of both hashes, and the
argument rules of the second module."""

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

VECTORS = Path(__file__).parents[1] / "vectors"
HKDF_VECTORS = json.loads((VECTORS / "hkdf_sha256_rfc5869.json").read_text())


def wycheproof_cases(name):
    groups = json.loads((VECTORS / name).read_text())["testGroups"]
    return [pytest.param(group, case, id=f"tc{case['tcId']}") for group in groups for case in group["tests"]]


# Around one and two blocks, and 55/56 where the length field stops fitting
# in the message's last block (SHA-256).
EDGE_LENGTHS = [0, 1, 31, 32, 33, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 200, 4095, 4096, 70_000]

# (hmac, hkdf, hash name, digest size) of each hash.
SHA2 = [
    pytest.param(hazmat.hmac_sha256, hazmat.hkdf_sha256, "sha256", 32, id="sha256"),
    pytest.param(hazmat.hmac_sha512, hazmat.hkdf_sha512, "sha512", 64, id="sha512"),
]
each_sha2 = pytest.mark.parametrize("mac, kdf, name, size", SHA2)


def cryptography_hkdf(ikm: bytes, salt: bytes, info: bytes, length: int, name: str = "sha256") -> bytes:
    algorithm = hashes.SHA512() if name == "sha512" else hashes.SHA256()
    return HKDF(algorithm, length, salt or None, info).derive(ikm)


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


# SHA-512 keys: empty, short, one block (128) and past it, where HMAC hashes the key first.
@pytest.mark.parametrize("key_len", [0, 1, 64, 127, 128, 129, 300])
def test_hmac_sha512_matches_stdlib_on_every_length_to_300(key_len):
    # 111/112 and 239/240: where SHA-512's 16-byte length field stops fitting.
    key = os.urandom(key_len)
    for n in [*range(301), 70_000]:
        data = os.urandom(n)
        assert hazmat.hmac_sha512(key, data) == hmac.digest(key, data, "sha512"), n


@each_sha2
@pytest.mark.parametrize("ikm_len", [0, 1, 32, 64, 65, 128, 129, 5000])
@pytest.mark.parametrize("salt_len", [0, 1, 32, 64, 65, 128, 129])
def test_hkdf_matches_cryptography(mac, kdf, name, size, ikm_len, salt_len):
    ikm, salt, info = os.urandom(ikm_len), os.urandom(salt_len), os.urandom(ikm_len % 70)
    for length in (0, 1, 31, 32, 33, 63, 64, 65, 129, 255 * size):
        assert kdf(ikm, salt=salt, info=info, length=length) == cryptography_hkdf(ikm, salt, info, length, name)


@each_sha2
def test_hmac_and_hkdf_on_each_backend(mac, kdf, name, size):
    for b in t.backends(name):
        with forced(name, b):
            for n in (0, 55, 56, 64, 65, 111, 112, 128, 129, 1000):
                key, data = os.urandom(n % 150 + 1), os.urandom(n)
                assert mac(key, data) == hmac.digest(key, data, name), (b, n)
                assert kdf(data, salt=key, info=key, length=n) == cryptography_hkdf(data, key, key, n, name), (b, n)


@pytest.mark.parametrize("group, case", wycheproof_cases("hmac_sha512_wycheproof.json"))
def test_hmac_sha512_wycheproof(group, case):
    # Tags may be truncated (tagSize 256): the leading bytes must match, and
    # an invalid case's modified tag must not.
    tag = hazmat.hmac_sha512(bytes.fromhex(case["key"]), bytes.fromhex(case["msg"]))
    matches = hmac.compare_digest(tag[: group["tagSize"] // 8], bytes.fromhex(case["tag"]))
    assert matches == (case["result"] == "valid")


@pytest.mark.parametrize("group, case", wycheproof_cases("hkdf_sha512_wycheproof.json"))
def test_hkdf_sha512_wycheproof(group, case):
    ikm, salt, info = (bytes.fromhex(case[k]) for k in ("ikm", "salt", "info"))
    if case["result"] == "valid":
        assert hazmat.hkdf_sha512(ikm, salt=salt, info=info, length=case["size"]) == bytes.fromhex(case["okm"])
    else:  # SizeTooLarge: more than 255 * 64 bytes
        with pytest.raises(korvix.InvalidParameterError):
            hazmat.hkdf_sha512(ikm, salt=salt, info=info, length=case["size"])


@each_sha2
def test_hkdf_defaults_are_empty_salt_and_info_and_one_digest(mac, kdf, name, size):
    ikm = os.urandom(40)
    assert kdf(ikm) == cryptography_hkdf(ikm, b"", b"", size, name)
    # An empty salt is the same key to HMAC as a digest's worth of zero bytes.
    assert kdf(ikm) == kdf(ikm, salt=bytes(size))


@each_sha2
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_bytes_like_arguments_are_accepted(mac, kdf, name, size, kind):
    key, data = os.urandom(20), os.urandom(100)
    assert mac(kind(key), kind(data)) == hmac.digest(key, data, name)
    assert kdf(kind(key), salt=kind(data), info=kind(data)) == cryptography_hkdf(key, data, data, size, name)


@each_sha2
@pytest.mark.parametrize(
    "call, error",
    [
        (lambda mac, kdf, size: kdf(b"k", length=255 * size + 1), korvix.InvalidParameterError),
        (lambda mac, kdf, size: kdf(b"k", length=-1), korvix.InvalidParameterError),
        (lambda mac, kdf, size: kdf(b"k", length=2**70), korvix.InvalidParameterError),
        (lambda mac, kdf, size: kdf(b"k", length=32.0), TypeError),
        (lambda mac, kdf, size: kdf(b"k", b"salt"), TypeError),  # salt is keyword-only
        (lambda mac, kdf, size: kdf(b"k", salt=None), TypeError),
        (lambda mac, kdf, size: kdf(ikm="text"), TypeError),
        (lambda mac, kdf, size: kdf(b"k", sallt=b""), TypeError),
        (lambda mac, kdf, size: mac(b"k"), TypeError),
        (lambda mac, kdf, size: mac(b"k", "text"), TypeError),
        (lambda mac, kdf, size: mac(b"k", memoryview(bytes(8))[::2]), BufferError),  # not contiguous
    ],
)
def test_bad_arguments_raise(mac, kdf, name, size, call, error):
    with pytest.raises(error):
        call(mac, kdf, size)


@each_sha2
def test_errors_are_the_classes_of_korvix(mac, kdf, name, size):
    with pytest.raises(korvix.KorvixError) as info:
        kdf(b"k", length=20_000)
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
