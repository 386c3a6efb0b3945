"""SHA-256 (FIPS 180-4) on every compression backend against hashlib: every
length through two blocks and the padding edges, one update or many pieces
(the buffering path), and a long message."""

import hashlib
import random

import pytest

import _korvix_testing as t

BACKENDS = t.backends("sha256")
RNG = random.Random(0x5A256)

backend = pytest.mark.parametrize("b", BACKENDS)


@backend
def test_every_length_through_three_blocks(b):
    # 55/56 and 119/120: where the length field stops fitting the last block.
    for n in range(0, 3 * 64 + 2):
        msg = RNG.randbytes(n)
        assert t.sha256(msg, b) == hashlib.sha256(msg).digest(), n


@backend
@pytest.mark.parametrize("step", [1, 3, 55, 63, 64, 65, 127])
def test_pieces_hash_as_their_concatenation(b, step):
    msg = RNG.randbytes(1000)
    assert t.sha256(msg, b, step) == hashlib.sha256(msg).digest()


@backend
def test_long_message(b):
    msg = RNG.randbytes((1 << 20) + 17)
    assert t.sha256(msg, b) == hashlib.sha256(msg).digest()
    assert t.sha256(msg, b, 4096 + 5) == hashlib.sha256(msg).digest()
