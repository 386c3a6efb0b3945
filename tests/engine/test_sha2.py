"""SHA-256 and SHA-512 (FIPS 180-4) on every compression backend: the FIPS
180-4 examples of SHA-512, then hashlib on every length through three blocks
and the padding edges, one update or many pieces (the buffering path), and a
long message. And the HKDF-SHA-512 expand step alone, with PRKs of any
length, against RFC 5869 written out with the standard library's hmac."""

import hashlib
import hmac
import random

import pytest

import _korvix_testing as t
import korvix

RNG = random.Random(0x5A256)

# (hash, its block size, backend) for every backend of both.
HASHES = [
    pytest.param(name, block, b, id=f"{name}-{b}")
    for name, block in (("sha256", 64), ("sha512", 128))
    for b in t.backends(name)
]
each_hash = pytest.mark.parametrize("name, block, b", HASHES)


def digest(name, msg, b, step=0):
    return getattr(t, name)(msg, b, step)


# FIPS 180-4 examples: one block, two blocks (896 bits), and the empty message.
FIPS_EXAMPLES = [
    (b"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
             "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
    (b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
     b"klmnopqrlmnopqrsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"),
    (b"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
          "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"),
]


@pytest.mark.parametrize("b", t.backends("sha512"))
@pytest.mark.parametrize("msg, expected", FIPS_EXAMPLES, ids=["abc", "896-bit", "empty"])
def test_sha512_fips_examples(b, msg, expected):
    assert t.sha512(msg, b).hex() == expected


@each_hash
def test_every_length_through_three_blocks(name, block, b):
    # Where the length field (8 bytes in SHA-256, 16 in SHA-512) stops
    # fitting the last block: 55/56 and 111/112, and a block later.
    for n in range(0, 3 * block + 2):
        msg = RNG.randbytes(n)
        assert digest(name, msg, b) == hashlib.new(name, msg).digest(), n


# Piece sizes in terms of the block size B: odd sizes, and one short of, at and past a block.
STEPS = {"1": lambda B: 1, "3": lambda B: 3, "B-9": lambda B: B - 9, "B-1": lambda B: B - 1,
         "B": lambda B: B, "B+1": lambda B: B + 1, "2B-1": lambda B: 2 * B - 1}


@each_hash
@pytest.mark.parametrize("step", STEPS)
def test_pieces_hash_as_their_concatenation(name, block, b, step):
    msg = RNG.randbytes(1000)
    assert digest(name, msg, b, STEPS[step](block)) == hashlib.new(name, msg).digest()


@each_hash
def test_long_message(name, block, b):
    msg = RNG.randbytes((1 << 20) + 17)
    assert digest(name, msg, b) == hashlib.new(name, msg).digest()
    assert digest(name, msg, b, 4096 + 5) == hashlib.new(name, msg).digest()


def reference_expand(prk: bytes, info: bytes, length: int) -> bytes:
    okm, block = b"", b""
    for i in range(1, -(-length // 64) + 1):
        block = hmac.digest(prk, block + info + bytes([i]), "sha512")
        okm += block
    return okm[:length]


# 16 and 32 bytes: the input keys C2SP's chunked encryption expands from
# directly; 128/129: where an HMAC key is hashed first.
@pytest.mark.parametrize("prk_len", [0, 16, 32, 64, 127, 128, 129, 300])
def test_expand_takes_a_prk_of_any_length(prk_len):
    prk, info = RNG.randbytes(prk_len), RNG.randbytes(prk_len % 50)
    for length in (0, 1, 63, 64, 65, 128, 129, 255 * 64):
        assert t.hkdf_sha512_expand(prk, info, length) == reference_expand(prk, info, length)


def test_expand_refuses_more_than_255_blocks():
    with pytest.raises(korvix.InvalidParameterError, match="16320"):
        t.hkdf_sha512_expand(bytes(64), b"", 255 * 64 + 1)
