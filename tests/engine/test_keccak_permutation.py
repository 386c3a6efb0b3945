"""Keccak-f[1600], each implementation this CPU runs ("default" is the one the
hashes use): SHAKE128 output blocks from hashlib, which are successive
permutations of the padded state, and agreement with the portable permutation
on random states."""

import hashlib
import random

import pytest

import _korvix_testing as t

BACKENDS = t.keccak_f1600_backends()
RNG = random.Random(0x4B3C)
RATE = 168  # SHAKE128

backend = pytest.mark.parametrize("b", BACKENDS)


def test_backends_listed():
    assert BACKENDS[:2] == ["default", "portable"]
    assert set(BACKENDS) <= {"default", "portable", "arm_sha3"}


@backend
@pytest.mark.parametrize("n", [0, 1, 100, RATE - 1])
def test_shake128_blocks(b, n):
    msg = RNG.randbytes(n)
    padded = bytearray(msg + bytes(200 - n))
    padded[n] ^= 0x1F
    padded[RATE - 1] ^= 0x80
    state = bytes(padded)
    expected = hashlib.shake_128(msg).digest(4 * RATE)
    for i in range(4):
        state = t.keccak_f1600(state, b)
        assert state[:RATE] == expected[i * RATE:(i + 1) * RATE], i


@backend
def test_random_states_match_portable(b):
    for _ in range(200):
        state = RNG.randbytes(200)
        assert t.keccak_f1600(state, b) == t.keccak_f1600(state, "portable")


def test_refuses_bad_arguments():
    with pytest.raises(ValueError):
        t.keccak_f1600(bytes(199), "portable")
    with pytest.raises(ValueError):
        t.keccak_f1600(bytes(200), "no such backend")
