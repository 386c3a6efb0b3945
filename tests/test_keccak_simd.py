"""The multi-way Keccak permutations and everything built on them, run with each
backend this CPU has (forced through the engine's hook) against the portable
single-state permutation, hashlib, and the scalar samplers."""

import hashlib
import random

import pytest

import _korvix_testing as t

RNG = random.Random(0x1600)
PORTABLE, AVX2, AVX512 = 0, 1, 2
AVAILABLE = t.keccak_backends()


@pytest.fixture(params=[PORTABLE, AVX2, AVX512], ids=["portable", "avx2", "avx512"])
def backend(request):
    """Runs the test with one backend forced, restoring the default afterwards."""
    if request.param not in AVAILABLE:
        pytest.skip("backend not available on this CPU")
    default = t.keccak_backend()
    assert t.set_keccak_backend(request.param)
    yield request.param
    assert t.set_keccak_backend(default)


def test_default_is_the_best_available_and_portable_always_is():
    assert PORTABLE in AVAILABLE and t.keccak_backend() == max(AVAILABLE)


def test_unavailable_backend_is_refused_without_change():
    before = t.keccak_backend()
    for b in (AVX512, AVX2, PORTABLE):
        previous = t.keccak_backend()
        assert t.set_keccak_backend(b) == (b in AVAILABLE)
        assert t.keccak_backend() == (b if b in AVAILABLE else previous)
    assert t.set_keccak_backend(before)
    with pytest.raises(ValueError):
        t.set_keccak_backend(3)


def test_portable_permutation_of_zero_state():
    # Keccak-f[1600] of the all-zero state: first lane F1258F7940E1DDE7 (the
    # Keccak team's published intermediate values).
    out = t.keccak_f1600(bytes(200))
    assert out[:8] == bytes.fromhex("E7DDE140798F25F1")


@pytest.mark.parametrize("ways", [4, 8])
def test_multi_way_permutation_matches_single(backend, ways):
    for _ in range(3):
        states = [RNG.randbytes(200) for _ in range(ways)]
        states[0] = bytes(200)
        states[-1] = b"\xff" * 200
        assert t.keccak_f1600_multi(states) == [t.keccak_f1600(s) for s in states]


def test_multi_way_lanes_do_not_mix(backend):
    # Changing one state's single bit changes that state's output only.
    base = [RNG.randbytes(200) for _ in range(8)]
    ref = t.keccak_f1600_multi(base)
    for w in (0, 5, 7):
        moved = list(base)
        bit = RNG.randrange(1600)
        moved[w] = (int.from_bytes(moved[w], "little") ^ (1 << bit)).to_bytes(200, "little")
        out = t.keccak_f1600_multi(moved)
        assert [i for i in range(8) if out[i] != ref[i]] == [w]


# --- four SHAKE streams at once ------------------------------------------------

RATES = {"shake128": 168, "shake256": 136}
# Input lengths around both rates (0, one block less one byte, whole blocks, more).
INPUT_LENGTHS = [0, 1, 33, 34, 135, 136, 137, 167, 168, 169, 336, 400]


def four_inputs(n):
    return [RNG.randbytes(n) for _ in range(4)]


@pytest.mark.parametrize("name", sorted(RATES))
@pytest.mark.parametrize("n", INPUT_LENGTHS)
def test_shake_x4_matches_hashlib(backend, name, n):
    rate, ref = RATES[name], getattr(hashlib, name.replace("shake", "shake_"))
    inputs = four_inputs(n)
    inputs[1] = inputs[0]  # equal inputs give equal streams
    counts = [3, 1, 0, 2]  # successive squeezes continue the streams
    out = t.shake_x4(rate, inputs, counts)
    assert out == [ref(x).digest(rate * sum(counts)) for x in inputs]


@pytest.mark.parametrize("n", [0, 1, 127, 128, 135, 136, 137, 192, 300, 500])
def test_shake256_x4_any_output_length(backend, n):
    inputs = four_inputs(RNG.choice([32, 33, 200]))
    assert t.shake256_x4(inputs, n) == [hashlib.shake_256(x).digest(n) for x in inputs]


def test_shake_x4_rejects_unequal_inputs():
    with pytest.raises(ValueError):
        t.shake256_x4([b"a", b"b", b"c", b"dd"], 32)
