"""The vector backends of the ML-KEM lattice arithmetic against the portable
one: NTT and inverse, base-case products and accumulation, CBD, compression and
packing give identical results on random and extreme inputs, and whole key
generation, encapsulation and decapsulation with each backend forced reproduce
the ACVP vectors. Also the run-time choice itself."""

import contextlib
import json
import pathlib
import random

import pytest

import _korvix_testing as t
from helpers import Q, pack12, ref_rej

PORTABLE, AVX2, AVX512, NEON = 0, 1, 2, 3
BACKENDS = t.arith_backends()
VECTOR_BACKENDS = [b for b in BACKENDS if b != PORTABLE]
RNG = random.Random(0x5EED)
VECTORS = pathlib.Path(__file__).parents[1] / "vectors"
LEVELS = {"ML-KEM-512": 0, "ML-KEM-768": 1, "ML-KEM-1024": 2}

each_vector_backend = pytest.mark.parametrize(
    "backend", VECTOR_BACKENDS or [pytest.param(None, marks=pytest.mark.skip(reason="no vector backend here"))])


@contextlib.contextmanager
def forced(backend):
    before = t.arith_backend()
    assert t.set_arith_backend(backend)
    try:
        yield
    finally:
        assert t.set_arith_backend(before)


def portable_and(backend, fn, *args):
    """fn(*args) with the portable backend and with `backend`."""
    with forced(PORTABLE):
        want = fn(*args)
    with forced(backend):
        got = fn(*args)
    return want, got


def rand_poly():
    return [RNG.randrange(Q) for _ in range(256)]


# Shapes that reach the bounds: all zero, all q-1 (largest products), q-1 and 0
# alternating (largest butterfly differences), ramps, single coefficients.
EDGE_POLYS = [
    [0] * 256,
    [Q - 1] * 256,
    [Q - 1, 0] * 128,
    [0, Q - 1] * 128,
    [i % Q for i in range(0, 256 * 13, 13)],
    [1] + [0] * 255,
    [0] * 255 + [Q - 1],
    [(Q - 1) // 2 + i % 2 for i in range(256)],
]


def test_backend_choice():
    assert BACKENDS[0] == PORTABLE
    # No AVX2: portable, or NEON on 64-bit Arm, which always has it.
    baseline = NEON if NEON in BACKENDS else PORTABLE
    assert t.choose_arith_backend(False, False) == baseline
    assert t.choose_arith_backend(False, True) == baseline
    if AVX2 in BACKENDS:
        assert t.choose_arith_backend(True, False) == AVX2
        # AVX-512 adds only the VBMI2 rejection parser to the AVX2 table.
        assert t.choose_arith_backend(True, True, False) == AVX2
        assert t.choose_arith_backend(True, True, True) == AVX512
    with forced(PORTABLE):
        assert t.arith_backend() == PORTABLE
        assert t.ntt_inverse(t.ntt(EDGE_POLYS[4])) == EDGE_POLYS[4]
    with pytest.raises(ValueError):
        t.set_arith_backend(7)


@pytest.mark.default_backends
def test_default_is_the_widest_profitable_backend():
    # NEON is always there on 64-bit Arm; AVX2 where the CPU has it, with the
    # VBMI2 rejection parser (AVX512) where it also has that.
    want = NEON if NEON in BACKENDS else AVX512 if AVX512 in BACKENDS else AVX2 if AVX2 in BACKENDS else PORTABLE
    assert t.arith_backend() == want


# --- SampleNTT rejection parsing -------------------------------------------------

REJECTION_CASES = {
    "random block": lambda: RNG.randbytes(168),
    "three blocks": lambda: RNG.randbytes(504),
    "all above q": lambda: b"\xff" * 168,
    "all zero": lambda: bytes(168),
    "edges": lambda: pack12([Q - 1, Q, 0, 4095, Q + 1, 1, Q - 2, Q] * 14),
    # Runs of rejected values of every length 0..16 between accepted ones.
    "runs above q": lambda: pack12((sum(([7] + [RNG.randrange(Q, 4096)] * r for r in range(17)), [])
                                    + [5] * 336)[:336]),
    "odd lanes only": lambda: pack12([4000, RNG.randrange(Q)] * 56),
}


@pytest.mark.parametrize("case", sorted(REJECTION_CASES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_rejection_parser_matches_scalar(backend, case):
    buf = REJECTION_CASES[case]()
    assert len(buf) % 24 == 0
    with forced(backend):
        assert t.rej_uniform(buf) == ref_rej(buf)


# --- NTT -----------------------------------------------------------------------

@each_vector_backend
def test_ntt_and_inverse_match_portable(backend):
    for f in EDGE_POLYS + [rand_poly() for _ in range(40)]:
        want, got = portable_and(backend, t.ntt, f)
        assert got == want
        want, got = portable_and(backend, t.ntt_inverse, f)
        assert got == want
    with forced(backend):
        f = rand_poly()
        assert t.ntt_inverse(t.ntt(f)) == f


# --- products ------------------------------------------------------------------

@each_vector_backend
def test_products_match_portable(backend):
    pairs = [(f, g) for f in EDGE_POLYS[:4] for g in EDGE_POLYS[:4]] + [(rand_poly(), rand_poly()) for _ in range(20)]
    for f, g in pairs:
        want, got = portable_and(backend, t.multiply_ntts, f, g)
        assert got == want


@each_vector_backend
@pytest.mark.parametrize("shape", ["extreme", "random"])
def test_accumulation_up_to_the_maximum_matches_portable(backend, shape):
    most = t.max_accumulated_products()

    def poly():
        return [Q - 1] * 256 if shape == "extreme" else rand_poly()

    for n in range(most + 1):
        a, b = [poly() for _ in range(n)], [poly() for _ in range(n)]
        for base in (None, poly()):
            want, got = portable_and(backend, t.ntt_accumulate, base, a, b)
            assert got == want, (n, base is None)
    many = [poly() for _ in range(3 * most + 1)]  # several accumulators, summed
    want, got = portable_and(backend, t.inner_product_ntt, many, many[::-1])
    assert got == want


# --- CBD -----------------------------------------------------------------------

@each_vector_backend
@pytest.mark.parametrize("eta", [2, 3])
def test_cbd_matches_portable(backend, eta):
    n = 64 * eta
    inputs = [bytes(n), b"\xff" * n, b"\x55" * n, b"\xaa" * n, b"\x0f" * n] + [RNG.randbytes(n) for _ in range(20)]
    for data in inputs:
        want, got = portable_and(backend, t.cbd, data, eta)
        assert got == want
    assert set(want) <= {v % Q for v in range(-eta, eta + 1)}


# --- compression and packing ---------------------------------------------------

def every_field_element():
    """Every value 0..q-1 (and a few repeats) spread over 14 polynomials."""
    values = list(range(Q)) + [Q - 1, 0, 832, 833, 1664, 1665, 2496, 2497] * 3
    values += [RNG.randrange(Q) for _ in range(14 * 256 - len(values))]
    return [values[i:i + 256] for i in range(0, len(values), 256)]


@each_vector_backend
@pytest.mark.parametrize("d", range(1, 12))
def test_compress_encode_every_value_matches_portable(backend, d):
    for f in every_field_element() + EDGE_POLYS:
        want, got = portable_and(backend, t.compress_encode, f, d)
        assert got == want


def pack(values, d):
    """ByteEncode_d of 256 values."""
    return sum(v << (d * i) for i, v in enumerate(values)).to_bytes(32 * d, "little")


@each_vector_backend
@pytest.mark.parametrize("d", range(1, 12))
def test_decode_decompress_every_value_matches_portable(backend, d):
    every = list(range(1 << d)) * max(1, 256 >> d)
    encodings = [pack(every[i:i + 256], d) for i in range(0, len(every), 256)]
    n = 32 * d
    for data in encodings + [bytes(n), b"\xff" * n, b"\xaa" * n] + [RNG.randbytes(n) for _ in range(4)]:
        want, got = portable_and(backend, t.decode_decompress, data, d)
        assert got == want


@each_vector_backend
def test_12_bit_packing_matches_portable(backend):
    # Decoding sees every 12-bit field, 3329..4095 included; encoding canonical values.
    fields = list(range(4096)) + [RNG.randrange(4096) for _ in range(16 * 256 - 4096)]
    encodings = [pack12(fields[i:i + 256]) for i in range(0, len(fields), 256)] + [b"\xff" * 384, bytes(384)]
    for data in encodings:
        want, got = portable_and(backend, t.byte_decode, data, 12)
        assert got == want
    for f in every_field_element() + EDGE_POLYS:
        want, got = portable_and(backend, t.byte_encode, f, 12)
        assert got == want


@each_vector_backend
def test_message_encoding_matches_portable(backend):
    for m in [bytes(32), b"\xff" * 32, b"\x01" * 32, b"\x80" * 32] + [RNG.randbytes(32) for _ in range(10)]:
        want, got = portable_and(backend, t.poly_from_message, m)
        assert got == want
    for f in every_field_element() + EDGE_POLYS:
        want, got = portable_and(backend, t.poly_to_message, f)
        assert got == want


# --- whole KEM with each backend forced ----------------------------------------

def load(name):
    with open(VECTORS / f"{name}.json") as f:
        return json.load(f)["cases"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_acvp_with_backend_forced(backend):
    h = bytes.fromhex
    with forced(backend):
        for c in load("mlkem_keygen"):
            keys = t.mlkem_keygen_internal(h(c["d"]), h(c["z"]), LEVELS[c["parameterSet"]])
            assert keys == (h(c["ek"]), h(c["dk"])), c["tcId"]
        for c in load("mlkem_encaps"):
            got = t.mlkem_encaps(h(c["ek"]), LEVELS[c["parameterSet"]], h(c["m"]))
            assert got == (True, (h(c["k"]), h(c["c"]))), c["tcId"]
        for c in load("mlkem_decaps"):
            got = t.mlkem_decaps(h(c["c"]), h(c["dk"]), LEVELS[c["parameterSet"]])
            assert got == (True, h(c["k"])), c["tcId"]
