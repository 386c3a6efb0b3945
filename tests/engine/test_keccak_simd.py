"""The multi-way Keccak permutations and everything built on them, run with each
backend this CPU has (forced through the engine's hook) against the portable
single-state permutation, hashlib, and the scalar samplers."""

import functools
import hashlib
import json
import pathlib
import random

import pytest

import _korvix_testing as t
from helpers import ref_cbd, ref_rej, ref_sample_ntt

RNG = random.Random(0x1600)


def portable(state):
    return t.keccak_f1600(state, "portable")
PORTABLE, AVX2, AVX512, ARM_SHA3 = 0, 1, 2, 3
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


@pytest.mark.default_backends
def test_default_is_the_best_available_and_portable_always_is():
    assert PORTABLE in AVAILABLE and t.keccak_backend() == max(AVAILABLE)


def test_unavailable_backend_is_refused_without_change():
    before = t.keccak_backend()
    for b in (AVX512, AVX2, ARM_SHA3, PORTABLE):
        previous = t.keccak_backend()
        assert t.set_keccak_backend(b) == (b in AVAILABLE)
        assert t.keccak_backend() == (b if b in AVAILABLE else previous)
    assert t.set_keccak_backend(before)
    with pytest.raises(ValueError):
        t.set_keccak_backend(4)


def test_permutation_of_zero_state(backend):
    # Keccak-f[1600] of the all-zero state: first lane F1258F7940E1DDE7 (the
    # Keccak team's published intermediate values).
    for name in ("default", "portable"):
        assert t.keccak_f1600(bytes(200), name)[:8] == bytes.fromhex("E7DDE140798F25F1")


def test_single_permutation_matches_portable(backend):
    for state in [bytes(200), b"\xff" * 200] + [RNG.randbytes(200) for _ in range(4)]:
        assert t.keccak_f1600(state, "default") == portable(state)


@pytest.mark.parametrize("ways", [4, 8])
def test_multi_way_permutation_matches_single(backend, ways):
    for _ in range(3):
        states = [RNG.randbytes(200) for _ in range(ways)]
        states[0] = bytes(200)
        states[-1] = b"\xff" * 200
        assert t.keccak_f1600_multi(states) == [portable(s) for s in states]


@pytest.mark.parametrize("n", [0, 71, 72, 135, 136, 137, 168, 1184])
def test_single_stream_hashes_match_hashlib(backend, n):
    msg = RNG.randbytes(n)
    assert t.sha3_256(msg) == hashlib.sha3_256(msg).digest()
    assert t.sha3_512(msg) == hashlib.sha3_512(msg).digest()
    assert t.shake256(msg, 300) == hashlib.shake_256(msg).digest(300)
    assert t.shake128([msg], [400]) == hashlib.shake_128(msg).digest(400)


# Eight-way masks with active states in one half only take a four-way pass on AVX-512.
@pytest.mark.parametrize("ways,active", [(4, 0b0001), (4, 0b1010), (8, 0b10000000), (8, 0b00110001),
                                         (8, 0b11110000), (8, 0b00000110), (4, 0), (8, 0)])
def test_spare_states_are_left_or_permuted(backend, ways, active):
    states = [RNG.randbytes(200) for _ in range(ways)]
    out = t.keccak_f1600_multi(states, active)
    for w in range(ways):
        if active >> w & 1:
            assert out[w] == portable(states[w])
        else:
            assert out[w] in (states[w], portable(states[w]))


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


@pytest.mark.parametrize("ways", [4, 8])
@pytest.mark.parametrize("name", sorted(RATES))
@pytest.mark.parametrize("n", INPUT_LENGTHS)
def test_multi_way_shake_matches_hashlib(backend, ways, name, n):
    rate, ref = RATES[name], getattr(hashlib, name.replace("shake", "shake_"))
    inputs = [RNG.randbytes(n) for _ in range(ways)]
    inputs[1] = inputs[0]  # equal inputs give equal streams
    counts = [3, 1, 0, 2]  # successive squeezes continue the streams
    out = t.shake_multi(rate, inputs, counts)
    assert out == [ref(x).digest(rate * sum(counts)) for x in inputs]


@pytest.mark.parametrize("n", [0, 1, 127, 128, 135, 136, 137, 192, 300, 500])
def test_shake256_x4_any_output_length(backend, n):
    length = RNG.choice([32, 33, 200])
    inputs = [RNG.randbytes(length) for _ in range(4)]
    assert t.shake256_x4(inputs, n) == [hashlib.shake_256(x).digest(n) for x in inputs]


def test_shake_x4_rejects_unequal_inputs():
    with pytest.raises(ValueError):
        t.shake256_x4([b"a", b"b", b"c", b"dd"], 32)


# --- SampleNTT rejection parsing and the batched matrix ----------------------

def blocks_needed(rho, j, i):
    stream = hashlib.shake_128(rho + bytes([j, i])).digest(168 * 8)
    return next(b for b in range(1, 9) if len(ref_rej(stream[:168 * b])) >= 256)


@pytest.mark.parametrize("k", [2, 3, 4])
def test_matrix_and_transpose_match_sample_ntt(backend, k):
    rho = RNG.randbytes(32)
    a, at = t.generate_matrix(rho, k), t.generate_matrix_transposed(rho, k)
    for i in range(k):
        for j in range(k):
            assert a[k * i + j] == ref_sample_ntt(rho, j, i) == at[k * j + i], (i, j)


@functools.cache
def rho_needing_a_fourth_block():
    # About one entry in 120 needs more than the three blocks squeezed up front.
    seeds = (random.Random(n).randbytes(32) for n in range(10_000))
    return next(r for r in seeds if max(blocks_needed(r, j, i) for i in range(4) for j in range(4)) > 3)


def test_matrix_entry_needing_a_fourth_block(backend):
    rho = rho_needing_a_fourth_block()
    a = t.generate_matrix(rho, 4)
    assert all(a[4 * i + j] == ref_sample_ntt(rho, j, i) for i in range(4) for j in range(4))
    assert t.sample_ntt(rho, 0, 0) == ref_sample_ntt(rho, 0, 0)
    assert t.matrix_with_hash(rho, 4, b"", b"", 0x06)[0] == t.generate_matrix_transposed(rho, 4)


# Hash input lengths (a, b): empty, around one and two blocks of 136, and the
# shapes of H(public key) and J(z || capsule) at every level.
HASH_SHAPES = [(0, 0), (135, 0), (136, 0), (100, 36), (32, 240), (0, 272), (800, 0), (1568, 0),
               (32, 768), (32, 1088), (32, 1568), (200, 1)]


def ref_lane_hash(domain, data):
    return hashlib.sha3_256(data).digest() if domain == 0x06 else hashlib.shake_256(data).digest(32)


@pytest.mark.parametrize("k", [2, 3, 4])
@pytest.mark.parametrize("domain", [0x06, 0x1F])
def test_matrix_with_hash_lane(backend, k, domain):
    rho = RNG.randbytes(32)
    for na, nb in HASH_SHAPES:
        a, b = RNG.randbytes(na), RNG.randbytes(nb)
        matrix, digest, _ = t.matrix_with_hash(rho, k, a, b, domain)
        assert digest == ref_lane_hash(domain, a + b), (na, nb)
        assert matrix == t.generate_matrix_transposed(rho, k), (na, nb)
    assert matrix == [ref_sample_ntt(rho, i, j) for i in range(k) for j in range(k)]


# Noise jobs in the lanes of a matrix run: the shapes ML-KEM uses (key
# generation: 2k jobs of eta1 beside the first k(k-1) or k*k entries;
# decapsulation: the 2k + 1 encryption jobs beside the transpose and J),
# plus runs where noise outnumbers entries, eta 3 jobs that take two
# blocks, and a run with no entries at all.
NOISE_RUNS = [
    (2, 4, [(n, 3) for n in range(4)]),                                  # ML-KEM-512 key generation
    (3, 6, [(n, 2) for n in range(6)]),                                  # ML-KEM-768 key generation
    (4, 12, [(n, 2) for n in range(8)]),                                 # ML-KEM-1024 key generation
    (2, 1, [(n, 3) for n in range(9)]),
    (4, 16, [(7, 3)]),
    (3, 0, [(n, 3 - n % 2) for n in range(11)]),
]


@pytest.mark.parametrize("k,count,jobs", NOISE_RUNS)
def test_matrix_run_with_noise_jobs(backend, k, count, jobs):
    rho, seed = RNG.randbytes(32), RNG.randbytes(32)
    entries, noise = t.matrix_with_noise(rho, k, count, seed, jobs)
    assert entries == t.generate_matrix(rho, k)[:count]
    assert noise == [ref_cbd(seed, n, eta) for n, eta in jobs]


def encryption_jobs(k):
    eta1 = 3 if k == 2 else 2
    return [(i, eta1) for i in range(k)] + [(k + i, 2) for i in range(k + 1)]


@pytest.mark.parametrize("k", [2, 3, 4])
@pytest.mark.parametrize("hash_bytes", [0, 136, 800, 32 + 1568])
def test_matrix_with_hash_and_noise_jobs(backend, k, hash_bytes):
    # The hash lane sets how long the four-way run lasts; short hashes leave
    # lane 0 to jobs early, long ones leave work for the eight-way tail.
    rho, seed, data = RNG.randbytes(32), RNG.randbytes(32), RNG.randbytes(hash_bytes)
    jobs = encryption_jobs(k)
    matrix, digest, noise = t.matrix_with_hash(rho, k, data[:32], data[32:], 0x1F, seed, jobs)
    assert matrix == t.generate_matrix_transposed(rho, k)
    assert digest == hashlib.shake_256(data).digest(32)
    assert noise == [ref_cbd(seed, n, eta) for n, eta in jobs]


@pytest.mark.parametrize("k,row", [(3, 2), (4, 3), (2, 0)])
def test_matrix_row_with_absorbing_lane(backend, k, row):
    rho = RNG.randbytes(32)
    for n_prefix in (0, 135, 136, 137, 272, 384 * (k - 1)):
        prefix, rest = RNG.randbytes(n_prefix), RNG.randbytes(RNG.choice([0, 32, 400]))
        polys, digest = t.matrix_row_with_absorb(rho, k, row, prefix, rest)
        assert polys == [ref_sample_ntt(rho, j, row) for j in range(k)], n_prefix
        assert digest == hashlib.sha3_256(prefix + rest).digest(), n_prefix


# --- batched noise -------------------------------------------------------------

@pytest.mark.parametrize("jobs", [
    [(0, 2)],
    [(0, 3), (1, 3), (2, 3), (3, 3), (4, 3), (5, 3)],               # ML-KEM-512 key generation
    [(0, 2), (1, 2), (2, 2), (3, 2), (4, 2), (5, 2), (6, 2)],        # ML-KEM-768 encryption
    [(0, 3), (1, 3), (2, 2), (3, 2), (4, 2)],                        # ML-KEM-512 encryption
    [(255, 2), (9, 3), (9, 2), (0, 3), (200, 2), (1, 2), (2, 3), (3, 2), (4, 3)],
])
def test_noise_batch_matches_prf_and_cbd(backend, jobs):
    seed = RNG.randbytes(32)
    assert t.sample_poly_cbd_batch(seed, jobs) == [ref_cbd(seed, n, eta) for n, eta in jobs]


# --- whole ML-KEM with each backend -------------------------------------------

LEVELS = {"ML-KEM-512": 0, "ML-KEM-768": 1, "ML-KEM-1024": 2}


def acvp(name):
    with open(pathlib.Path(__file__).parents[1] / "vectors" / f"{name}.json") as f:
        return json.load(f)["cases"]


def test_mlkem_acvp_with_each_backend(backend):
    h = bytes.fromhex
    for c in acvp("mlkem_keygen"):
        assert t.mlkem_keygen_internal(h(c["d"]), h(c["z"]), LEVELS[c["parameterSet"]]) == (h(c["ek"]), h(c["dk"]))
    for c in acvp("mlkem_encaps"):
        level = LEVELS[c["parameterSet"]]
        assert t.mlkem_encaps(h(c["ek"]), level, h(c["m"])) == (True, (h(c["k"]), h(c["c"])))
    for c in acvp("mlkem_decaps"):
        assert t.mlkem_decaps(h(c["c"]), h(c["dk"]), LEVELS[c["parameterSet"]]) == (True, h(c["k"]))


@pytest.mark.parametrize("level", [0, 1, 2])
def test_mlkem_backends_agree_with_portable(level):
    d, z, m = RNG.randbytes(32), RNG.randbytes(32), RNG.randbytes(32)
    default = t.keccak_backend()
    results = {}
    try:
        for b in AVAILABLE:
            assert t.set_keccak_backend(b)
            pk, sk = t.mlkem_keygen_internal(d, z, level)
            ok, (ss, capsule) = t.mlkem_encaps(pk, level, m)
            bad = bytes([capsule[0] ^ 1]) + capsule[1:]
            results[b] = (pk, sk, ss, capsule, t.mlkem_decaps(capsule, sk, level), t.mlkem_decaps(bad, sk, level))
    finally:
        assert t.set_keccak_backend(default)
    assert all(r == results[PORTABLE] for r in results.values())
    assert results[PORTABLE][4] == (True, results[PORTABLE][2]) != results[PORTABLE][5]
