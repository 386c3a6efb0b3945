"""AES-256-GCM and AES-128-GCM (NIST SP 800-38D) on every backend this machine has:
CAVP vectors (AES-256), vectors derived from the `cryptography` package (AES-128),
differential checks against `cryptography`, and tag failures that must leave no
plaintext behind."""

import json
import os
import random
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_testing as t

VECTORS = json.loads((Path(__file__).parents[1] / "vectors" / "aes256gcm.json").read_text())
VECTORS_128 = json.loads((Path(__file__).parents[1] / "vectors" / "aes128gcm.json").read_text())
BACKENDS = t.gcm_backends()
NAMES = {0: "portable", 1: "aesni", 2: "vaes256", 3: "vaes512", 4: "armv8"}
RNG = random.Random(0x6C3D)

backend = pytest.mark.parametrize("b", BACKENDS, ids=[NAMES[b] for b in BACKENDS])
key_size = pytest.mark.parametrize("key_len", [32, 16], ids=["aes256", "aes128"])


def h(s):
    return bytes.fromhex(s)


@pytest.mark.default_backends
def test_backend_choice():
    assert 0 in BACKENDS
    best = t.gcm_best_backend()
    assert best == max(BACKENDS)
    assert t.gcm_backend_of(t.gcm_key(bytes(32))) == best
    for b in BACKENDS:
        assert t.gcm_backend_of(t.gcm_key(bytes(32), b)) == b
        assert t.gcm_backend_of(t.gcm_key(bytes(16), b)) == b


# The AES-256 CAVP file (191 failing decrypt cases) and the AES-128 derived one (5).
vector_files = pytest.mark.parametrize("vectors,failing", [(VECTORS, 191), (VECTORS_128, 5)],
                                       ids=["aes256_cavp", "aes128_derived"])


@backend
@vector_files
def test_vectors_encrypt(b, vectors, failing):
    for c in vectors["encrypt"]:
        key = t.gcm_key(h(c["key"]), b)
        sealed = h(c["ct"]) + h(c["tag"])
        assert t.gcm_seal(key, h(c["iv"]), h(c["aad"]), h(c["pt"])) == sealed, c
        assert t.gcm_open(key, h(c["iv"]), h(c["aad"]), sealed) == (True, h(c["pt"]))


@backend
@vector_files
def test_vectors_decrypt(b, vectors, failing):
    fails = 0
    for c in vectors["decrypt"]:
        key = t.gcm_key(h(c["key"]), b)
        got = t.gcm_open(key, h(c["iv"]), h(c["aad"]), h(c["ct"]) + h(c["tag"]))
        if c["testPassed"]:
            assert got == (True, h(c["pt"])), c
        else:
            fails += 1
            assert got == (False, bytes(len(c["ct"]) // 2)), c
    assert fails == failing


def random_case(n, aad_len, key_len=32):
    return os.urandom(key_len), os.urandom(12), RNG.randbytes(aad_len), RNG.randbytes(n)


# Every length around the 16-byte block, the 4-block and the 8/16-block steps of
# the wide loops, plus random lengths up to 4 KiB.
SIZES = list(range(0, 300)) + [511, 512, 513, 1023, 1024, 1025] + [RNG.randrange(4097) for _ in range(60)]


# Output modes of gcm_seal / gcm_open: a new buffer, in place, a new buffer pre-filled
# with 0xA5 (so that anything a failed open leaves behind shows), input and output at
# odd offsets from a 64-byte boundary (1 and 3 bytes).
SEPARATE, INPLACE, SENTINEL, ODD = 0, 1, 2, 3


@backend
@key_size
@pytest.mark.parametrize("mode", [SEPARATE, INPLACE, ODD], ids=["separate", "inplace", "odd_offsets"])
def test_matches_cryptography(b, key_len, mode):
    for n in SIZES:
        key, nonce, aad, pt = random_case(n, RNG.randrange(65), key_len)
        expected = AESGCM(key).encrypt(nonce, pt, aad)
        k = t.gcm_key(key, b)
        assert t.gcm_seal(k, nonce, aad, pt, mode) == expected, (n, len(aad))
        assert t.gcm_open(k, nonce, aad, expected, mode) == (True, pt), (n, len(aad))


@backend
@key_size
@pytest.mark.parametrize("n", [3 << 20, (5 << 20) + 37])
def test_large_inputs(b, key_len, n):
    key, nonce, aad, pt = random_case(n, 13, key_len)
    expected = AESGCM(key).encrypt(nonce, pt, aad)
    k = t.gcm_key(key, b)
    assert t.gcm_seal(k, nonce, aad, pt) == expected
    assert t.gcm_open(k, nonce, aad, expected) == (True, pt)


@backend
@key_size
def test_long_aad(b, key_len):
    key, nonce, aad, pt = random_case(100, 5000, key_len)
    expected = AESGCM(key).encrypt(nonce, pt, aad)
    assert t.gcm_seal(t.gcm_key(key, b), nonce, aad, pt) == expected


# Associated data on either side of the 128- and 256-byte steps the wide backends hash
# it in, each with text that ends a step, starts one, or is a step and a partial block.
@backend
@key_size
@pytest.mark.parametrize("aad_len", [15, 16, 127, 128, 255, 256, 257, 511, 512, 1000])
def test_aad_lengths(b, key_len, aad_len):
    for n in (0, 1, 256, 256 + 17):
        key, nonce, aad, pt = random_case(n, aad_len, key_len)
        expected = AESGCM(key).encrypt(nonce, pt, aad)
        k = t.gcm_key(key, b)
        assert t.gcm_seal(k, nonce, aad, pt) == expected, n
        assert t.gcm_open(k, nonce, aad, expected) == (True, pt), n


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]


@backend
@key_size
@pytest.mark.parametrize("mode", [SENTINEL, INPLACE], ids=["separate", "inplace"])
@pytest.mark.parametrize("n", [0, 1, 100, 4096])
def test_tampering_fails_and_releases_nothing(b, key_len, mode, n):
    key, nonce, aad, pt = random_case(n, 20, key_len)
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
    other = t.gcm_key(os.urandom(key_len), b)
    assert t.gcm_open(other, nonce, aad, sealed, mode) == (False, zeros)


@backend
@key_size
def test_seal_refuses_more_than_the_gcm_maximum(b, key_len):
    assert t.gcm_seal_refuses_oversized(t.gcm_key(bytes(key_len), b))
