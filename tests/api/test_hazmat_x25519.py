"""X25519 (RFC 7748) through korvix.hazmat and on every ladder backend: the
RFC's vectors and iterations, `cryptography` on random keys, the edge shapes of
public keys (top bit set, u >= p, low-order points) and of scalars (clamped
bits, radix-16 digits at the carry boundary), and the argument rules."""

import json
import os
import random
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey

import _korvix_testing as t
import korvix
from helpers import forced
from korvix import hazmat

VECTORS = json.loads((Path(__file__).parents[1] / "vectors" / "x25519_rfc7748.json").read_text())
BACKENDS = t.backends("x25519")
RNG = random.Random(0x25519)
P = 2**255 - 19
BASE = (9).to_bytes(32, "little")

# u-coordinates of the points of order 1, 2, 4 and 8 on the curve and its
# twist; every clamped scalar (a multiple of 8) sends them to 0.
ORDER_8 = [
    325606250916557431795983626356110631294008115727848805560023387167927233504,
    39382357235489614581723060781553021112529911719440698176882885853963445705823,
]
LOW_ORDER = [0, 1, P - 1, *ORDER_8, P, P + 1]  # the last two: non-canonical 0 and 1

backend = pytest.mark.parametrize("b", BACKENDS)


def le(n: int) -> bytes:
    return n.to_bytes(32, "little")


def theirs(k: bytes, u: bytes) -> bytes | None:
    """cryptography's X25519(k, u), None where it refuses an all-zero result."""
    try:
        return X25519PrivateKey.from_private_bytes(k).exchange(X25519PublicKey.from_public_bytes(u))
    except ValueError:
        return None


def ours(k: bytes, u: bytes) -> bytes | None:
    try:
        return hazmat.x25519(k, u)
    except korvix.InvalidParameterError:
        return None


@backend
@pytest.mark.parametrize("case", VECTORS["x25519"], ids=["rfc7748-1", "rfc7748-2"])
def test_rfc7748_vectors(b, case):
    k, u = bytes.fromhex(case["scalar"]), bytes.fromhex(case["u"])
    assert t.x25519_scalarmult(k, u, b).hex() == case["output"]
    assert hazmat.x25519(k, u).hex() == case["output"]


@backend
@pytest.mark.parametrize(
    "case", [c for c in VECTORS["iterated"] if c["iterations"] <= 1000], ids=lambda c: str(c["iterations"])
)
def test_rfc7748_iterations(b, case):
    k = u = bytes.fromhex(case["start"])
    for _ in range(case["iterations"]):
        k, u = t.x25519_scalarmult(k, u, b), k
    assert k.hex() == case["result"]


@pytest.mark.skipif(not os.environ.get("KORVIX_SLOW"), reason="about two minutes; set KORVIX_SLOW=1")
def test_rfc7748_million_iterations():
    (case,) = [c for c in VECTORS["iterated"] if c["iterations"] == 1_000_000]
    k = u = bytes.fromhex(case["start"])
    for _ in range(case["iterations"]):
        k, u = hazmat.x25519(k, u), k
    assert k.hex() == case["result"]


@backend
def test_hazmat_on_each_forced(b):
    with forced("x25519", b):
        case = VECTORS["x25519"][0]
        assert hazmat.x25519(bytes.fromhex(case["scalar"]), bytes.fromhex(case["u"])).hex() == case["output"]
        with pytest.raises(korvix.InvalidParameterError):
            hazmat.x25519(RNG.randbytes(32), bytes(32))


def test_rfc7748_diffie_hellman():
    (dh,) = VECTORS["dh"]
    keys = {name: bytes.fromhex(dh[name]) for name in dh if name != "shared"}
    assert hazmat.x25519_public_key(keys["alicePrivate"]) == keys["alicePublic"]
    assert hazmat.x25519_public_key(keys["bobPrivate"]) == keys["bobPublic"]
    assert hazmat.x25519(keys["alicePrivate"], keys["bobPublic"]).hex() == dh["shared"]
    assert hazmat.x25519(keys["bobPrivate"], keys["alicePublic"]).hex() == dh["shared"]


# Scalars whose radix-16 digits sit at the recoding carry (8), just below
# it (7), at the extremes, and with the bits clamping overrides set or clear.
EDGE_SCALARS = [bytes(32), b"\xff" * 32, b"\x88" * 32, b"\x77" * 32, b"\xf0" * 32, b"\x0f" * 32,
                b"\x08" * 32, b"\x80" * 32, le(2**254), le(2**255 - 1), le(2**254 + 8)]


@pytest.mark.parametrize("k", EDGE_SCALARS + [RNG.randbytes(32) for _ in range(40)])
def test_public_key_is_the_ladder_on_9_and_matches_cryptography(k):
    expected = X25519PrivateKey.from_private_bytes(k).public_key().public_bytes_raw()
    assert hazmat.x25519_public_key(k) == expected
    for b in BACKENDS:
        assert t.x25519_scalarmult(k, BASE, b) == expected


@pytest.mark.parametrize("seed", range(6))
def test_random_exchanges_match_cryptography_and_every_backend(seed):
    rng = random.Random(seed)
    for _ in range(15):
        k, u = rng.randbytes(32), rng.randbytes(32)  # u: on the curve or its twist, top bit random
        expected = theirs(k, u)
        assert expected is not None and ours(k, u) == expected
        for b in BACKENDS:
            assert t.x25519_scalarmult(k, u, b) == expected


@pytest.mark.parametrize(
    "u",
    [P - 2, P + 2, P + 18, 2**255 - 1, 2, 3, 9, 2**254, P - 3],
    ids=["p-2", "p+2", "p+18", "2^255-1", "2", "3", "9", "2^254", "p-3"],
)
@pytest.mark.parametrize("top_bit", [False, True])
def test_noncanonical_and_top_bit_public_keys(u, top_bit):
    k = RNG.randbytes(32)
    encoded = le(u | (2**255 if top_bit else 0))
    # The top bit is ignored and u >= p counts as u mod p.
    assert ours(k, encoded) == theirs(k, encoded) == ours(k, le(u % P))
    for b in BACKENDS:
        assert t.x25519_scalarmult(k, encoded, b) == ours(k, encoded)


@pytest.mark.parametrize("u", LOW_ORDER, ids=["0", "1", "p-1", "order8a", "order8b", "p", "p+1"])
@pytest.mark.parametrize("top_bit", [False, True])
def test_low_order_public_keys_are_refused(u, top_bit):
    encoded = le(u | (2**255 if top_bit else 0))
    for k in (RNG.randbytes(32), b"\xff" * 32):
        assert theirs(k, encoded) is None
        with pytest.raises(korvix.InvalidParameterError, match="all-zero"):
            hazmat.x25519(k, encoded)
        for b in BACKENDS:  # the unchecked function returns the zeros
            assert t.x25519_scalarmult(k, encoded, b) == bytes(32)


def test_generated_private_keys():
    keys = {hazmat.x25519_generate_private_key() for _ in range(8)}
    assert len(keys) == 8 and all(len(k) == 32 for k in keys)
    for k in keys:
        assert hazmat.x25519_public_key(k) == X25519PrivateKey.from_private_bytes(k).public_key().public_bytes_raw()


@pytest.mark.parametrize("kind", [bytearray, memoryview])
def test_bytes_like_keys(kind):
    k, u = RNG.randbytes(32), RNG.randbytes(32)
    assert hazmat.x25519(kind(k), kind(u)) == hazmat.x25519(k, u)
    assert hazmat.x25519_public_key(kind(k)) == hazmat.x25519_public_key(k)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: hazmat.x25519(bytes(31), BASE), korvix.InvalidParameterError),
        (lambda: hazmat.x25519(bytes(33), BASE), korvix.InvalidParameterError),
        (lambda: hazmat.x25519(bytes(32), bytes(31)), korvix.InvalidParameterError),
        (lambda: hazmat.x25519(bytes(32), b""), korvix.InvalidParameterError),
        (lambda: hazmat.x25519_public_key(bytes(64)), korvix.InvalidParameterError),
        (lambda: hazmat.x25519_public_key("k" * 32), TypeError),
        (lambda: hazmat.x25519(bytes(32), None), TypeError),
        (lambda: hazmat.x25519(bytes(32)), TypeError),
        (lambda: hazmat.x25519_generate_private_key(32), TypeError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()
