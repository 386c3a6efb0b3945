"""AES-256-GCM (NIST SP 800-38D) on every backend this machine has: CAVP vectors,
differential checks against the `cryptography` package, and tag failures that
must leave no plaintext behind."""

import json
import os
import random
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_testing as t

VECTORS = json.loads((Path(__file__).parent / "vectors" / "aes256gcm.json").read_text())
BACKENDS = t.gcm_backends()
NAMES = {0: "portable", 1: "aesni", 2: "vaes512", 3: "armv8"}
RNG = random.Random(0x6C3D)

backend = pytest.mark.parametrize("b", BACKENDS, ids=[NAMES[b] for b in BACKENDS])


def h(s):
    return bytes.fromhex(s)


def test_backend_choice():
    assert 0 in BACKENDS
    best = t.gcm_best_backend()
    assert best == max(BACKENDS)
    assert t.gcm_backend_of(t.gcm_key(bytes(32))) == best
    for b in BACKENDS:
        assert t.gcm_backend_of(t.gcm_key(bytes(32), b)) == b


@backend
def test_cavp_encrypt(b):
    for c in VECTORS["encrypt"]:
        key = t.gcm_key(h(c["key"]), b)
        sealed = h(c["ct"]) + h(c["tag"])
        assert t.gcm_seal(key, h(c["iv"]), h(c["aad"]), h(c["pt"])) == sealed, c
        assert t.gcm_open(key, h(c["iv"]), h(c["aad"]), sealed) == (True, h(c["pt"]))


@backend
def test_cavp_decrypt(b):
    fails = 0
    for c in VECTORS["decrypt"]:
        key = t.gcm_key(h(c["key"]), b)
        got = t.gcm_open(key, h(c["iv"]), h(c["aad"]), h(c["ct"]) + h(c["tag"]))
        if c["testPassed"]:
            assert got == (True, h(c["pt"])), c
        else:
            fails += 1
            assert got == (False, bytes(len(c["ct"]) // 2)), c
    assert fails == 191


def random_case(n, aad_len):
    return os.urandom(32), os.urandom(12), RNG.randbytes(aad_len), RNG.randbytes(n)


# Every length around the 16-byte block, the 4-block and the 8/16-block steps of
# the wide loops, plus random lengths up to 4 KiB.
SIZES = list(range(0, 300)) + [511, 512, 513, 1023, 1024, 1025] + [RNG.randrange(4097) for _ in range(60)]


# Output modes of gcm_seal / gcm_open: a new buffer, in place, a new buffer pre-filled
# with 0xA5 (so that anything a failed open leaves behind shows).
SEPARATE, INPLACE, SENTINEL = 0, 1, 2


@backend
@pytest.mark.parametrize("mode", [SEPARATE, INPLACE], ids=["separate", "inplace"])
def test_matches_cryptography(b, mode):
    for n in SIZES:
        key, nonce, aad, pt = random_case(n, RNG.randrange(65))
        expected = AESGCM(key).encrypt(nonce, pt, aad)
        k = t.gcm_key(key, b)
        assert t.gcm_seal(k, nonce, aad, pt, mode) == expected, (n, len(aad))
        assert t.gcm_open(k, nonce, aad, expected, mode) == (True, pt), (n, len(aad))


@backend
@pytest.mark.parametrize("n", [3 << 20, (5 << 20) + 37])
def test_large_inputs(b, n):
    key, nonce, aad, pt = random_case(n, 13)
    expected = AESGCM(key).encrypt(nonce, pt, aad)
    k = t.gcm_key(key, b)
    assert t.gcm_seal(k, nonce, aad, pt) == expected
    assert t.gcm_open(k, nonce, aad, expected) == (True, pt)


@backend
def test_long_aad(b):
    key, nonce, aad, pt = random_case(100, 5000)
    expected = AESGCM(key).encrypt(nonce, pt, aad)
    assert t.gcm_seal(t.gcm_key(key, b), nonce, aad, pt) == expected


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]


@backend
@pytest.mark.parametrize("mode", [SENTINEL, INPLACE], ids=["separate", "inplace"])
@pytest.mark.parametrize("n", [0, 1, 100, 4096])
def test_tampering_fails_and_releases_nothing(b, mode, n):
    key, nonce, aad, pt = random_case(n, 20)
    k = t.gcm_key(key, b)
    sealed = t.gcm_seal(k, nonce, aad, pt)
    zeros = bytes(n)
    cases = [(nonce, aad, flip(sealed, len(sealed) - 1)),   # last tag byte
             (nonce, aad, flip(sealed, n)),                 # first tag byte
             (flip(nonce, 11), aad, sealed),
             (nonce, flip(aad, 0), sealed),
             (nonce, aad + b"\x00", sealed)]
    if n:
        cases += [(nonce, aad, flip(sealed, 0)), (nonce, aad, flip(sealed, n - 1))]
    for tn, ta, ts in cases:
        assert t.gcm_open(k, tn, ta, ts, mode) == (False, zeros)
    other = t.gcm_key(os.urandom(32), b)
    assert t.gcm_open(other, nonce, aad, sealed, mode) == (False, zeros)


@backend
def test_seal_refuses_more_than_the_gcm_maximum(b):
    assert t.gcm_seal_refuses_oversized(t.gcm_key(bytes(32), b))
