"""ChaCha20-Poly1305 (RFC 8439) in the engine, on every backend this machine has:
the RFC's vectors, differential checks against the `cryptography` package at every
length around the block and vector widths, and tag failures that must leave no
plaintext behind."""

import json
import os
import random
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import poly1305
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import _korvix_testing as t
from helpers import forced

VECTORS = json.loads((Path(__file__).parents[1] / "vectors" / "chacha20poly1305_rfc8439.json").read_text())
BACKENDS = t.chacha_backends()
NAMES = {0: "portable", 1: "avx2", 2: "avx512", 3: "avx512ifma", 4: "neon", 5: "avx2onepass"}
RNG = random.Random(0xC4AC)

backend = pytest.mark.parametrize("b", BACKENDS, ids=[NAMES[b] for b in BACKENDS])

# Around the 64-byte block, the Poly1305 block, the row passes (128, 256 bytes),
# the wide passes (512, 1024), the AEAD's 16 KiB step, and a few random lengths.
EDGES = sorted({0, 1, 15, 16, 17} | {m + d for m in (64, 128, 192, 256, 320, 512, 768, 1024, 2048, 4096, 8192, 16384)
                                      for d in (-1, 0, 1)} | {1024 + 256 + 63, 3 * 1024 + 512 + 64 + 5})
SIZES = EDGES + [RNG.randrange(20000) for _ in range(20)]


def h(s):
    return bytes.fromhex(s)


@pytest.mark.default_backends
def test_backend_choice():
    assert 0 in BACKENDS
    # The dispatch lists the backends this CPU runs best first.
    best = {name: b for b, name in NAMES.items()}[t.backends("chacha20")[0]]
    assert t.chacha_best_backend() == best
    assert t.chacha_backend_of(t.chacha_key(bytes(32))) == best
    for b in BACKENDS:
        assert t.chacha_backend_of(t.chacha_key(bytes(32), b)) == b
        # A key takes the backend the dispatch has in use when it is set up.
        with forced("chacha20", NAMES[b]):
            key = t.chacha_key(bytes(32))
        assert t.chacha_backend_of(key) == b


@backend
def test_rfc8439_chacha20(b):
    for c in VECTORS["chacha20Block"]:
        ks = t.chacha20_xor(h(c["key"]), c["counter"], h(c["nonce"]), bytes(64), b)
        assert ks == h(c["keystream"]), c["tv"]
    for c in VECTORS["chacha20Encrypt"]:
        got = t.chacha20_xor(h(c["key"]), c["counter"], h(c["nonce"]), h(c["plaintext"]), b)
        assert got == h(c["ciphertext"]), c["tv"]
    for c in VECTORS["poly1305KeyGen"]:
        assert t.chacha20_xor(h(c["key"]), 0, h(c["nonce"]), bytes(32), b) == h(c["polyKey"]), c["tv"]


@backend
def test_rfc8439_poly1305(b):
    # Test vectors 5 to 11 of A.3 drive the accumulator to and past p.
    for c in VECTORS["poly1305"]:
        assert t.poly1305_mac(h(c["key"]), h(c["msg"]), b) == h(c["tag"]), c["tv"]


# Keys that stress the carries: r with every bit clamping allows, s all ones;
# messages of all-ones blocks keep h and the vector paths' limbs near their
# upper bounds. Lengths around the 32-block threshold of the vector paths and
# their 4-, 8- and 16-block groups.
@backend
@pytest.mark.parametrize("key", [b"\xff" * 32, bytes(16) + b"\xff" * 16, b"\xff" * 16 + bytes(16), None],
                         ids=["ones", "r0", "s0", "random"])
@pytest.mark.parametrize("fill", [0xFF, 0x00, None], ids=["ones", "zeros", "random"])
def test_poly1305_matches_cryptography(b, key, fill):
    for n in [0, 1, 15, 16, 17, 31, 32, 33, 64, 16 * 31, 16 * 32 - 1, 16 * 32, 16 * 33 + 5, 16 * 36, 16 * 39, 16 * 47,
              1000, 4096 + 7, 65536 + 129]:
        k = key or RNG.randbytes(32)
        msg = bytes([fill]) * n if fill is not None else RNG.randbytes(n)
        assert t.poly1305_mac(k, msg, b) == poly1305.Poly1305.generate_tag(k, msg), n


@backend
def test_rfc8439_aead(b):
    for c in VECTORS["aead"]:
        k = t.chacha_key(h(c["key"]), b)
        sealed = h(c["ciphertext"]) + h(c["tag"])
        assert t.chacha_seal(k, h(c["nonce"]), h(c["aad"]), h(c["plaintext"])) == sealed
        assert t.chacha_open(k, h(c["nonce"]), h(c["aad"]), sealed) == (True, h(c["plaintext"]))


@backend
def test_keystream_matches_cryptography(b):
    # The 16-byte nonce of cryptography's ChaCha20 is the counter (little-endian) || nonce.
    for n in SIZES:
        key, nonce, counter = os.urandom(32), os.urandom(12), RNG.randrange(1 << 31)
        data = RNG.randbytes(n)
        enc = Cipher(algorithms.ChaCha20(key, counter.to_bytes(4, "little") + nonce), None).encryptor()
        assert t.chacha20_xor(key, counter, nonce, data, b) == enc.update(data), n


@backend
def test_counter_wraps_like_the_portable_path(b):
    # Only chacha20_xor reaches the end of the 32-bit counter (the AEAD stops
    # before it); every backend must wrap it the same way.
    key, nonce, data = os.urandom(32), os.urandom(12), os.urandom(2000)
    for counter in [(1 << 32) - 1, (1 << 32) - 5, (1 << 32) - 17]:
        assert t.chacha20_xor(key, counter, nonce, data, b) == t.chacha20_xor(key, counter, nonce, data, 0)


SEPARATE, INPLACE, SENTINEL, MISALIGNED = 0, 1, 2, 3  # MISALIGNED: input and output at odd addresses


@backend
@pytest.mark.parametrize("mode", [SEPARATE, INPLACE, MISALIGNED], ids=["separate", "inplace", "misaligned"])
def test_aead_matches_cryptography(b, mode):
    for n in SIZES:
        key, nonce = os.urandom(32), os.urandom(12)
        aad, pt = RNG.randbytes(RNG.choice([0, 1, 12, 16, 17, RNG.randrange(300)])), RNG.randbytes(n)
        expected = ChaCha20Poly1305(key).encrypt(nonce, pt, aad)
        k = t.chacha_key(key, b)
        assert t.chacha_seal(k, nonce, aad, pt, mode) == expected, (n, len(aad))
        assert t.chacha_open(k, nonce, aad, expected, mode) == (True, pt), (n, len(aad))


@backend
def test_large_input_and_long_aad(b):
    key, nonce = os.urandom(32), os.urandom(12)
    for aad, pt in [(b"x" * 13, os.urandom((3 << 20) + 37)), (os.urandom(5000), os.urandom(100))]:
        expected = ChaCha20Poly1305(key).encrypt(nonce, pt, aad)
        assert t.chacha_seal(t.chacha_key(key, b), nonce, aad, pt) == expected
        assert t.chacha_open(t.chacha_key(key, b), nonce, aad, expected) == (True, pt)


# The one-pass backend encrypts 512 bytes per step while Poly1305 absorbs a
# step of ciphertext (the previous one when sealing) and leaves the last
# partial step to the keystream backend: lengths on both sides of each, with AAD
# that ends on and off a Poly1305 block, buffers in place, apart and at odd
# addresses, against the portable backend.
@pytest.mark.skipif(5 not in BACKENDS, reason="no AVX2 and BMI2")
@pytest.mark.parametrize("n", [0, 1, 63, 64, 65, 511, 512, 513, 1023, 1024, 1025, 3583, 3584, 4095, 4096, 4097,
                               4607, 4608, 16384, 1 << 20])
def test_one_pass_matches_the_portable_path(n):
    key, nonce, pt = os.urandom(32), os.urandom(12), RNG.randbytes(n)
    one_pass, portable = t.chacha_key(key, 5), t.chacha_key(key, 0)
    for aad in [b"", b"a", RNG.randbytes(16), RNG.randbytes(17)]:
        expected = t.chacha_seal(portable, nonce, aad, pt)
        for mode in (SEPARATE, INPLACE, MISALIGNED):
            assert t.chacha_seal(one_pass, nonce, aad, pt, mode) == expected, (len(aad), mode)
            assert t.chacha_open(one_pass, nonce, aad, expected, mode) == (True, pt), (len(aad), mode)
        forged = flip(expected, n // 2)
        for mode in (SENTINEL, MISALIGNED):
            assert t.chacha_open(one_pass, nonce, aad, forged, mode) == (False, bytes(n))


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:]


@backend
@pytest.mark.parametrize("mode", [SENTINEL, INPLACE], ids=["separate", "inplace"])
@pytest.mark.parametrize("n", [0, 1, 100, 4096, 5000])
def test_tampering_fails_and_releases_nothing(b, mode, n):
    key, nonce, aad, pt = os.urandom(32), os.urandom(12), os.urandom(20), os.urandom(n)
    k = t.chacha_key(key, b)
    sealed = t.chacha_seal(k, nonce, aad, pt)
    cases = [(nonce, aad, flip(sealed, len(sealed) - 1)),  # last tag byte
             (nonce, aad, flip(sealed, n)),                # first tag byte
             (flip(nonce, 0), aad, sealed),
             (nonce, flip(aad, 19), sealed),
             (nonce, aad[:-1], sealed),
             (nonce, aad + b"\x00", sealed),              # AAD padding must not hide a length change
             (nonce, b"", sealed)]
    if n:
        cases += [(nonce, aad, flip(sealed, 0)), (nonce, aad, flip(sealed, n - 1))]
    for tn, ta, ts in cases:
        assert t.chacha_open(k, tn, ta, ts, mode) == (False, bytes(n))
    # Moving bytes between AAD and ciphertext changes the tag (the lengths block).
    if n:
        assert t.chacha_open(k, nonce, aad + sealed[:1], sealed[1:], mode) == (False, bytes(n - 1))
