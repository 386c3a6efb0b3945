"""The ML-KEM engine: ACVP key generation, encapsulation and decapsulation at all
three levels, length-only validation, implicit rejection, the lattice arithmetic,
packing, compression and sampling beneath them, and a differential check against
the ML-KEM of the `cryptography` package."""

import hashlib
import json
import pathlib
import random

import pytest
from cryptography.hazmat.primitives.asymmetric import mlkem

import _korvix_testing as t
from helpers import Q, pack12, raw12, ref_cbd, ref_sample_ntt

VECTORS = pathlib.Path(__file__).parents[1] / "vectors"
RNG = random.Random(0x3329)
LEVELS = {"ML-KEM-512": 0, "ML-KEM-768": 1, "ML-KEM-1024": 2}
K = [2, 3, 4]
PK_SIZE = [800, 1184, 1568]
SK_SIZE = [1632, 2400, 3168]
CT_SIZE = [768, 1088, 1568]
INVALID_PARAMETER = 0


def load(name):
    with open(VECTORS / f"{name}.json") as f:
        return json.load(f)["cases"]


def h(s):
    return bytes.fromhex(s)


def encaps(pk, level, m=None):
    r = t.mlkem_encaps(pk, level) if m is None else t.mlkem_encaps(pk, level, m)
    assert r[0] is True, r
    return r[1]


def decaps(c, sk, level):
    r = t.mlkem_decaps(c, sk, level)
    assert r[0] is True, r
    return r[1]


def keypair(level):
    r = t.mlkem_keygen(level)
    assert r[0] is True, r
    return r[1]


def rejection_value(sk, c):
    return hashlib.shake_256(sk[-32:] + c).digest(32)


def rand_poly():
    return [RNG.randrange(Q) for _ in range(256)]


# --- ACVP ----------------------------------------------------------------------

def test_acvp_keygen():
    for c in load("mlkem_keygen"):
        pk, sk = t.mlkem_keygen_internal(h(c["d"]), h(c["z"]), LEVELS[c["parameterSet"]])
        assert (pk, sk) == (h(c["ek"]), h(c["dk"])), (c["revision"], c["tcId"])


def test_acvp_encaps_and_decaps_of_the_result():
    for c in load("mlkem_encaps"):
        level = LEVELS[c["parameterSet"]]
        ss, capsule = encaps(h(c["ek"]), level, h(c["m"]))
        assert (ss, capsule) == (h(c["k"]), h(c["c"])), (c["revision"], c["tcId"])
        assert decaps(capsule, h(c["dk"]), level) == ss


def test_acvp_decaps_including_modified_capsules():
    cases = load("mlkem_decaps")
    assert {c["reason"] for c in cases} == {"valid decapsulation", "modified ciphertext"}
    for c in cases:
        sk, capsule = h(c["dk"]), h(c["c"])
        ss = decaps(capsule, sk, LEVELS[c["parameterSet"]])
        assert ss == h(c["k"]), (c["revision"], c["tcId"])
        if c["reason"] == "modified ciphertext":
            assert ss == rejection_value(sk, capsule)


def test_ek_check_cases_fail_on_length_only():
    # The 'false' keys are too long; the 'true' keys encapsulate. No modulus check.
    for c in load("mlkem_ek_check"):
        level, ek = LEVELS[c["parameterSet"]], h(c["ek"])
        if c["testPassed"]:
            ss, capsule = encaps(ek, level)
            assert len(ss) == 32 and len(capsule) == CT_SIZE[level]
        else:
            assert t.mlkem_encaps(ek, level) == (False, INVALID_PARAMETER, "encryption key has incorrect size")


def test_dk_check_false_keys_are_used_as_given():
    # 'false' keys carry a wrong H(ek) field: accepted, and since H enters G, an
    # honest capsule for the embedded ek is implicitly rejected.
    for c in load("mlkem_dk_check"):
        level, dk = LEVELS[c["parameterSet"]], h(c["dk"])
        k = K[level]
        ek = dk[384 * k:768 * k + 32]
        ss, capsule = encaps(ek, level)
        expected = ss if c["testPassed"] else rejection_value(dk, capsule)
        assert decaps(capsule, dk, level) == expected, (c["revision"], c["tcId"])


# --- sizes and messages --------------------------------------------------------

@pytest.mark.parametrize("level,pk_len", [(0, 799), (0, 801), (0, 1184), (1, 0), (2, 1567)])
def test_encaps_rejects_wrong_key_length(level, pk_len):
    pk, m = bytes(pk_len), bytes(32)
    assert t.mlkem_encaps(pk, level) == (False, INVALID_PARAMETER, "encryption key has incorrect size")
    assert t.mlkem_encaps(pk, level, m) == (
        False, INVALID_PARAMETER, "encryption key publica tiene tamano incorrecto")


@pytest.mark.parametrize("level,sk_len,ct_len,message", [
    (1, 2399, 1088, "decapsulation key has incorrect size"),
    (1, 2399, 1087, "decapsulation key has incorrect size"),  # the key is checked first
    (0, 1632, 1088, "capsule has incorrect size"),
    (2, 3168, 1567, "capsule has incorrect size"),
    (2, 2400, 1568, "decapsulation key has incorrect size"),
])
def test_decaps_rejects_wrong_lengths(level, sk_len, ct_len, message):
    assert t.mlkem_decaps(bytes(ct_len), bytes(sk_len), level) == (False, INVALID_PARAMETER, message)


@pytest.mark.parametrize("level", [0, 1, 2])
def test_random_round_trip_and_layout(level):
    k = K[level]
    pk, sk = keypair(level)
    assert (len(pk), len(sk)) == (PK_SIZE[level], SK_SIZE[level])
    assert sk[384 * k:768 * k + 32] == pk
    assert sk[768 * k + 32:768 * k + 64] == hashlib.sha3_256(pk).digest()
    for encoded in (pk[:384 * k], sk[:384 * k]):
        assert max(raw12(encoded)) < Q
    (ss1, c1), (ss2, c2) = encaps(pk, level), encaps(pk, level)
    assert ss1 != ss2 and c1 != c2 and len(c1) == CT_SIZE[level]
    assert decaps(c1, sk, level) == ss1 and decaps(c2, sk, level) == ss2
    assert keypair(level) != (pk, sk)


def test_z_only_changes_the_tail_and_k_enters_g():
    d = RNG.randbytes(32)
    pk, sk = t.mlkem_keygen_internal(d, bytes(32), 1)
    pk2, sk2 = t.mlkem_keygen_internal(d, b"\xff" * 32, 1)
    assert pk == pk2 and sk[:-32] == sk2[:-32] and sk2[-32:] == b"\xff" * 32
    pk512, _ = t.mlkem_keygen_internal(d, bytes(32), 0)
    assert pk512[-32:] != pk[-32:]  # rho = G(d || k) differs


@pytest.mark.parametrize("level", [0, 1, 2])
def test_implicit_rejection(level):
    pk, sk = keypair(level)
    ss, capsule = encaps(pk, level, bytes(32))  # an all-zero m is an ordinary message
    assert decaps(capsule, sk, level) == ss
    for _ in range(6):
        bit = RNG.randrange(8 * len(capsule))
        bad = bytearray(capsule)
        bad[bit // 8] ^= 1 << (bit % 8)
        bad = bytes(bad)
        got = decaps(bad, sk, level)
        assert got != ss and got == rejection_value(sk, bad) == decaps(bad, sk, level)
    zero = bytes(CT_SIZE[level])
    assert decaps(zero, sk, level) == rejection_value(sk, zero)
    _, other_sk = keypair(level)
    assert decaps(capsule, other_sk, level) == rejection_value(other_sk, capsule)


def test_key_fields_at_or_above_q_are_reduced_not_rejected():
    rho, m = RNG.randbytes(32), RNG.randbytes(32)
    all_fff = b"\xff" * 1152 + rho
    all_766 = pack12([766] * 768) + rho  # 4095 - q = 766
    ss_a, c_a = encaps(all_fff, 1, m)
    ss_b, c_b = encaps(all_766, 1, m)
    # Same t-hat, but h is the hash of the bytes as received, so r and K differ.
    assert ss_a != ss_b and c_a != c_b

    # A real key pair re-encoded with fields x + q wherever that fits in 12 bits.
    pk, sk = keypair(1)
    fields = raw12(pk[:1152])
    assert pack12(fields) == pk[:1152]
    wide_pk = pack12([x + Q if x + Q < 4096 else x for x in fields]) + pk[1152:]
    assert wide_pk != pk and t.byte_decode(wide_pk[:384], 12) == t.byte_decode(pk[:384], 12)
    wide_sk = sk[:1152] + wide_pk + hashlib.sha3_256(wide_pk).digest() + sk[-32:]
    ss_w, c_w = encaps(wide_pk, 1, m)
    ss_c, c_c = encaps(pk, 1, m)
    assert ss_w != ss_c and c_w != c_c
    assert decaps(c_w, wide_sk, 1) == ss_w  # re-encryption with the reduced t-hat matches


# --- differential against the cryptography package --------------------------

@pytest.mark.parametrize("level,cls", [(1, mlkem.MLKEM768PrivateKey), (2, mlkem.MLKEM1024PrivateKey)])
def test_against_cryptography(level, cls):
    for _ in range(5):
        d, z = RNG.randbytes(32), RNG.randbytes(32)
        theirs = cls.from_seed_bytes(d + z)
        pk, sk = t.mlkem_keygen_internal(d, z, level)
        assert theirs.public_key().public_bytes_raw() == pk
        their_ss, their_c = theirs.public_key().encapsulate()
        assert decaps(their_c, sk, level) == their_ss
        our_ss, our_c = encaps(pk, level)
        assert theirs.decapsulate(our_c) == our_ss
        bad = bytearray(our_c)
        bad[RNG.randrange(len(bad))] ^= 1 << RNG.randrange(8)
        assert theirs.decapsulate(bytes(bad)) == decaps(bytes(bad), sk, level) != our_ss


# --- field arithmetic and NTT ------------------------------------------------

def test_reductions_exhaustive():
    assert t.field_selfcheck() is None


def negacyclic_product(f, g):
    out = [0] * 512
    for i, a in enumerate(f):
        if a:
            for j, b in enumerate(g):
                out[i + j] += a * b
    return [(out[i] - out[i + 256]) % Q for i in range(256)]


def test_zetas_table():
    zetas = t.zetas()
    assert zetas == [pow(17, int(f"{i:07b}"[::-1], 2), Q) for i in range(128)]


@pytest.mark.parametrize("f", [[0] * 256, [Q - 1] * 256, list(range(256)), "random", "random"])
def test_ntt_round_trip(f):
    f = rand_poly() if f == "random" else f
    assert t.ntt_inverse(t.ntt(f)) == f
    assert t.ntt(t.ntt_inverse(f)) == f


def test_ntt_of_one():
    assert t.ntt([1] + [0] * 255) == [1, 0] * 128


@pytest.mark.parametrize("shape", ["random", "extreme", "sparse"])
def test_ntt_product_is_negacyclic_product(shape):
    if shape == "random":
        f, g = rand_poly(), rand_poly()
    elif shape == "extreme":
        f, g = [Q - 1] * 256, [Q - 1] * 256
    else:
        f, g = [0] * 256, [0] * 256
        f[255], g[1], g[200] = 5, Q - 1, 7  # X^255 * X wraps to -1
    product = t.ntt_inverse(t.multiply_ntts(t.ntt(f), t.ntt(g)))
    assert product == negacyclic_product(f, g)


def test_inner_product_uses_common_prefix():
    a = [rand_poly() for _ in range(4)]
    b = [rand_poly() for _ in range(3)]
    expected = [0] * 256
    for x, y in zip(a, b):
        expected = [(u + v) % Q for u, v in zip(expected, t.multiply_ntts(x, y))]
    assert t.inner_product_ntt(a, b) == expected == t.inner_product_ntt(b, a)
    assert t.inner_product_ntt([], b) == [0] * 256
    many = [[Q - 1] * 256] * 300  # more terms than one unreduced accumulation holds
    assert t.inner_product_ntt(many, many) == [
        v * 300 % Q for v in t.multiply_ntts([Q - 1] * 256, [Q - 1] * 256)]


# --- packing and compression ---------------------------------------------------

@pytest.mark.parametrize("d", range(1, 13))
def test_byte_encode_decode_round_trip(d):
    for _ in range(4):
        data = RNG.randbytes(32 * d) if d < 12 else pack12(rand_poly())
        poly = t.byte_decode(data, d)
        assert t.byte_encode(poly, d) == data
        bits = int.from_bytes(data, "little")
        assert poly == [(bits >> (d * i)) & ((1 << d) - 1) for i in range(256)]


def test_byte_decode_12_reduces_large_fields():
    data = b"\xff" * 384
    poly = t.byte_decode(data, 12)
    assert poly == [766] * 256 and t.byte_encode(poly, 12) != data
    mixed = (Q).to_bytes(2, "little") + b"\xf0"  # fields 3329 and 3840 -> 0 and 511
    assert t.byte_decode(mixed * 128, 12)[:2] == [0, 3840 - Q]


def ref_compress(x, d):
    return ((x << (d + 1)) + Q) // (2 * Q) % (1 << d)  # round(2^d x / q) mod 2^d


def ref_decompress(y, d):
    return ((2 * Q * y) + (1 << d)) >> (d + 1)  # round(q y / 2^d)


@pytest.mark.parametrize("d", range(1, 12))
def test_compression_tables(d):
    assert t.compress_table(d) == [ref_compress(x, d) for x in range(Q)]
    assert t.decompress_table(d) == [ref_decompress(y, d) for y in range(1 << d)]


def test_compression_landmarks():
    c1 = t.compress_table(1)
    assert [x for x in range(Q) if c1[x]] == list(range(833, 2497))
    for d, top, one in [(1, 1665, 1665), (4, 3121, 208), (5, 3225, 104), (10, 3326, 3), (11, 3327, 2)]:
        c, dc = t.compress_table(d), t.decompress_table(d)
        assert (dc[-1], dc[1]) == (top, one)
        assert c[1664] == c[1665] == 1 << (d - 1)
        assert c[3328] == (2047 if d == 11 else 0)
    for d, bound in [(4, 104), (5, 52), (10, 2), (11, 1)]:
        c, dc = t.compress_table(d), t.decompress_table(d)
        assert max(min((dc[c[x]] - x) % Q, (x - dc[c[x]]) % Q) for x in range(Q)) == bound


@pytest.mark.parametrize("d", [1, 4, 5, 10, 11])
def test_fused_compress_encode_matches_parts(d):
    f = rand_poly()
    packed = t.compress_encode(f, d)
    table = t.compress_table(d)
    assert packed == t.byte_encode([table[x] for x in f], d)
    dtable = t.decompress_table(d)
    assert t.decode_decompress(packed, d) == [dtable[y] for y in t.byte_decode(packed, d)]


def test_message_encoding():
    m = RNG.randbytes(32)
    poly = t.poly_from_message(m)
    bits = int.from_bytes(m, "little")
    assert poly == [1665 * ((bits >> i) & 1) for i in range(256)]
    assert t.poly_to_message(poly) == m
    # Decoding rounds: 833..2496 read as 1, and noise around 0 or q/2 is absorbed.
    noisy = [(v + RNG.randrange(-832, 832)) % Q for v in poly]
    assert t.poly_to_message(noisy) == m


# --- sampling ------------------------------------------------------------------

def test_sample_ntt_and_matrix_order():
    rho = RNG.randbytes(32)
    for j, i in [(0, 0), (0, 1), (1, 0), (3, 2)]:
        assert t.sample_ntt(rho, j, i) == ref_sample_ntt(rho, j, i)
    assert t.sample_ntt(rho, 0, 1) != t.sample_ntt(rho, 1, 0)
    a = t.generate_matrix(rho, 3)
    assert all(a[3 * i + j] == t.sample_ntt(rho, j, i) for i in range(3) for j in range(3))


@pytest.mark.parametrize("eta", [2, 3])
def test_cbd(eta):
    seed = RNG.randbytes(32)
    seen = set()
    for n in (0, 1, 7, 255):
        poly = t.sample_poly_cbd(seed, n, eta)
        assert poly == ref_cbd(seed, n, eta)
        seen |= set(poly)
    assert seen == {v % Q for v in range(-eta, eta + 1)}


def test_keygen_noise_counters():
    # e_0 of key generation is sample_poly_cbd(sigma, k, eta1): t-hat = A s + e.
    d = RNG.randbytes(32)
    pk, sk = t.mlkem_keygen_internal(d, bytes(32), 1)
    rho, sigma = t.hash_g(d + bytes([3]))
    assert pk[-32:] == rho
    s_hat = [t.byte_decode(sk[384 * i:384 * (i + 1)], 12) for i in range(3)]
    assert s_hat == [t.ntt(t.sample_poly_cbd(sigma, i, 2)) for i in range(3)]
    a = t.generate_matrix(rho, 3)
    t0 = t.byte_decode(pk[:384], 12)
    e0 = [(x - y) % Q for x, y in zip(t0, t.inner_product_ntt(a[0:3], s_hat))]
    assert e0 == t.ntt(t.sample_poly_cbd(sigma, 3, 2))
