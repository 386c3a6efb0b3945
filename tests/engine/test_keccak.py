"""Keccak sponge, SHA3-256/512, SHAKE128 (incremental reader) and SHAKE256 of the
engine, against the ACVP vectors (AFT, VOT, Monte Carlo) and against hashlib."""

import hashlib
import json
import pathlib
import random

import pytest

import _korvix_testing as t

VECTORS = pathlib.Path(__file__).parents[1] / "vectors"
RNG = random.Random(0x5EC3)


def load(name):
    with open(VECTORS / f"{name}.json") as f:
        return json.load(f)


def shake128(msg, n):
    return t.shake128([msg], [n])


DIGESTS = {"sha3_256": t.sha3_256, "sha3_512": t.sha3_512}
XOFS = {"shake128": shake128, "shake256": t.shake256}


# --- ACVP ----------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(DIGESTS))
def test_sha3_aft(name):
    fn = DIGESTS[name]
    for case in load(name)["aft"]:
        assert fn(bytes.fromhex(case["msg"])).hex().upper() == case["md"], case["tcId"]


@pytest.mark.parametrize("name", sorted(DIGESTS))
def test_sha3_monte_carlo(name):
    fn = DIGESTS[name]
    (mct,) = load(name)["mct"]
    md = bytes.fromhex(mct["msg"])
    for expected in mct["results"]:
        for _ in range(1000):
            md = fn(md)
        assert md.hex().upper() == expected


@pytest.mark.parametrize("name", sorted(XOFS))
@pytest.mark.parametrize("section", ["aft", "vot"])
def test_shake_aft_vot(name, section):
    fn = XOFS[name]
    for case in load(name)[section]:
        out = fn(bytes.fromhex(case["msg"]), case["outLen"] // 8)
        assert out.hex().upper() == case["md"], (case["revision"], case["tcId"])


@pytest.mark.parametrize("name", sorted(XOFS))
def test_shake_monte_carlo(name):
    fn = XOFS[name]
    (mct,) = load(name)["mct"]
    lo, hi = mct["minOutLen"] // 8, mct["maxOutLen"] // 8
    out, n = bytes.fromhex(mct["msg"]), hi
    for expected in mct["results"]:
        for _ in range(1000):
            out = fn(out[:16].ljust(16, b"\0"), n)
            n = lo + int.from_bytes(out[-2:], "big") % (hi - lo + 1)
        assert (8 * len(out), out.hex().upper()) == (expected["outLen"], expected["md"])


# --- differential against hashlib ---------------------------------------------

def random_split(data, parts):
    cuts = sorted(RNG.randrange(len(data) + 1) for _ in range(parts - 1))
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


# Lengths around the rates (72, 136, 168) and their multiples.
EDGE_LENGTHS = [0, 1, 71, 72, 73, 134, 135, 136, 137, 167, 168, 169, 271, 272, 273, 335, 336, 337]


@pytest.mark.parametrize("n", EDGE_LENGTHS + [RNG.randrange(2000) for _ in range(8)])
def test_one_shot_matches_hashlib(n):
    msg = RNG.randbytes(n)
    assert t.sha3_256(msg) == hashlib.sha3_256(msg).digest()
    assert t.sha3_512(msg) == hashlib.sha3_512(msg).digest()
    assert t.shake256(msg, 300) == hashlib.shake_256(msg).digest(300)
    assert shake128(msg, 400) == hashlib.shake_128(msg).digest(400)


def test_incremental_sha3_256_random_splits():
    for _ in range(200):
        msg = RNG.randbytes(RNG.randrange(700))
        pieces = random_split(msg, RNG.randrange(1, 7))
        assert t.sha3_256_pieces(pieces) == hashlib.sha3_256(msg).digest(), [len(p) for p in pieces]


@pytest.mark.parametrize("pieces", [[135, 1, 136], [136, 136], [0, 136, 0], [1] * 137, [135], [136]])
def test_incremental_sha3_256_around_the_block(pieces):
    msg = RNG.randbytes(sum(pieces))
    split, at = [], 0
    for n in pieces:
        split.append(msg[at:at + n])
        at += n
    assert t.sha3_256_pieces(split) == hashlib.sha3_256(msg).digest()


def test_xof_random_absorbs_and_reads():
    for _ in range(200):
        msg = RNG.randbytes(RNG.randrange(500))
        reads = [RNG.choice([1, 2, 3, 5, 100, 167, 168, 169, 400]) for _ in range(RNG.randrange(1, 8))]
        out = t.shake128(random_split(msg, RNG.randrange(1, 5)), reads)
        assert out == hashlib.shake_128(msg).digest(sum(reads)), reads


def test_xof_reads_cross_blocks_and_mix_with_whole_blocks():
    msg = RNG.randbytes(34)
    cases = [
        [3] * 57,              # 56 reads fill the first block; the 57th starts the next
        [100, 3, 65, 3, 500],  # 3-byte reads straddling the 168-byte edge
        [167, 3, 2],
        [-1, -1, 3, 165, -1],  # -1: one whole block through read_block()
        [168, -1, 168],
        [3, -1, 2, -1],        # read_block() away from a block edge
    ]
    for reads in cases:
        total = sum(168 if r == -1 else r for r in reads)
        assert t.shake128([msg], reads) == hashlib.shake_128(msg).digest(total), reads


@pytest.mark.parametrize("rate,domain,last", [(136, 0x06, 0x86), (136, 0x1F, 0x9F), (168, 0x1F, 0x9F),
                                              (72, 0x06, 0x86)])
def test_padding_in_one_byte(rate, domain, last):
    # rate - 1 input bytes: the domain byte and the final bit share the last byte.
    msg = RNG.randbytes(rate - 1)
    view = t.padded_block(msg, rate, domain)
    assert view[:rate - 1] == msg and view[rate - 1] == last and view[rate:] == bytes(200 - rate)


def test_padding_after_short_input():
    view = t.padded_block(b"abc", 136, 0x06)
    assert view == b"abc\x06" + bytes(131) + b"\x80" + bytes(64)


def test_shake256_prf_lengths_are_prefixes():
    msg = RNG.randbytes(33)
    long = t.shake256(msg, 1000)
    assert t.shake256(msg, 128) == long[:128] and t.shake256(msg, 192) == long[:192]
    assert t.shake256(msg, 0) == b""


# --- FIPS 203 hash functions ---------------------------------------------------

def test_fips203_hash_functions():
    for n in (33, 64):
        c = RNG.randbytes(n)
        g = hashlib.sha3_512(c).digest()
        assert t.hash_g(c) == (g[:32], g[32:])
    z, capsule = RNG.randbytes(32), RNG.randbytes(1088)
    assert t.hash_j(z, capsule) == hashlib.shake_256(z + capsule).digest(32)
    s = RNG.randbytes(32)
    for eta in (2, 3):
        for b in (0, 5, 255):
            assert t.prf(eta, s, b) == hashlib.shake_256(s + bytes([b])).digest(64 * eta)
