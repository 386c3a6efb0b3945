"""KeyPair and the five KEM functions, as Python sees them."""

import hashlib
import json
import os
import pathlib
import threading

import pytest

import _korvix_core as core
from _korvix_core import InvalidParameterError, KeyPair, SecurityLevel

L512, L768, L1024 = SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024
# SecurityLevel is unhashable by design, so tables are keyed by int(level).
SIZES = {512: (800, 1632, 768, 2), 768: (1184, 2400, 1088, 3), 1024: (1568, 3168, 1568, 4)}
LEVELS = [L512, L768, L1024]
VECTORS = pathlib.Path(__file__).parents[1] / "vectors"


@pytest.mark.parametrize("level", LEVELS, ids=repr)
def test_keypair_shape_and_round_trip(level):
    pk_len, sk_len, ct_len, k = SIZES[int(level)]
    kp = core.generate_keypair(level)
    assert kp.level is level
    pk, sk = kp.public_key, kp.secret_key
    assert (len(pk), len(sk)) == (pk_len, sk_len)
    assert sk[384 * k:768 * k + 32] == pk
    assert sk[768 * k + 32:768 * k + 64] == hashlib.sha3_256(pk).digest()
    assert kp.public_key is not kp.public_key and kp.public_key == pk
    capsule, ss = core.encapsulate(pk, level)
    assert (len(capsule), len(ss)) == (ct_len, 32)
    assert core.decapsulate(capsule, sk, level) == ss
    flipped = bytearray(capsule)
    flipped[len(capsule) // 2] ^= 0x01
    other = core.decapsulate(bytes(flipped), sk, level)
    assert len(other) == 32 and other != ss
    z = sk[-32:]
    assert other == hashlib.shake_256(z + bytes(flipped)).digest(32)


def test_defaults_and_repr():
    kp = core.generate_keypair()
    assert kp.level is L768 and len(kp.public_key) == 1184
    digest = hashlib.sha3_256(kp.public_key).hexdigest()
    assert repr(kp) == f"KeyPair(level=MlKem768, fp={digest[:16]})"
    assert repr(core.generate_keypair(L1024)).startswith("KeyPair(level=MlKem1024, fp=")
    capsule, ss = core.encapsulate(kp.public_key)
    assert core.decapsulate(capsule, kp.secret_key) == ss
    assert hash(kp) == hash(kp) and kp != core.generate_keypair()


def test_keypair_is_read_only():
    kp = core.generate_keypair()
    for attr in ("public_key", "secret_key", "level"):
        with pytest.raises(AttributeError):
            setattr(kp, attr, b"")
        with pytest.raises(AttributeError):
            delattr(kp, attr)
    with pytest.raises(AttributeError):
        kp.extra = 1
    assert type(kp) is KeyPair


def test_two_encapsulations_differ():
    kp = core.generate_keypair()
    a, b = core.encapsulate(kp.public_key), core.encapsulate(kp.public_key)
    assert a[0] != b[0] and a[1] != b[1]


SIZE_ERRORS = [
    (lambda kp: core.encapsulate(kp.public_key, L512), "encryption key has incorrect size"),
    (lambda kp: core.encapsulate(kp.public_key[:-1]), "encryption key has incorrect size"),
    (lambda kp: core.encapsulate_deterministic(kp.public_key + b"\0", bytes(32)),
     "encryption key publica tiene tamano incorrecto"),
    (lambda kp: core.decapsulate(b"", kp.secret_key[:-1]), "decapsulation key has incorrect size"),
    (lambda kp: core.decapsulate(bytes(1088), kp.secret_key, L512),
     "decapsulation key has incorrect size"),
    (lambda kp: core.decapsulate(bytes(1087), kp.secret_key), "capsule has incorrect size"),
]


@pytest.mark.parametrize("call,message", SIZE_ERRORS, ids=[m for _, m in SIZE_ERRORS])
def test_size_errors(call, message):
    kp = core.generate_keypair()
    with pytest.raises(InvalidParameterError) as ei:
        call(kp)
    assert ei.value.args == (message,)


SEED_ERRORS = [
    (lambda: core.generate_keypair_deterministic(bytes(31), bytes(33)),
     "El seed 'd' debe tener exactamente 32 bytes"),
    (lambda: core.generate_keypair_deterministic(bytes(32), bytes(33)),
     "El seed 'z' debe tener exactamente 32 bytes"),
    (lambda: core.encapsulate_deterministic(b"short", bytes(33)),
     "El mensaje 'm' debe tener exactamente 32 bytes"),
]


@pytest.mark.parametrize("call,message", SEED_ERRORS, ids=[m for _, m in SEED_ERRORS])
def test_seed_length_errors_are_value_errors(call, message):
    with pytest.raises(ValueError) as ei:
        call()
    assert type(ei.value) is ValueError and str(ei.value) == message


def test_deterministic_variants_are_deterministic():
    d, z, m = os.urandom(32), os.urandom(32), os.urandom(32)
    a = core.generate_keypair_deterministic(d, z, L512)
    b = core.generate_keypair_deterministic(d=d, z=z, level=L512)
    assert (a.public_key, a.secret_key) == (b.public_key, b.secret_key)
    r1 = core.encapsulate_deterministic(a.public_key, m, L512)
    r2 = core.encapsulate_deterministic(a.public_key, m, L512)
    assert r1 == r2 and r1[2] == m and len(r1) == 3
    assert core.decapsulate(r1[0], a.secret_key, L512) == r1[1]
    with pytest.raises(TypeError):
        core.generate_keypair_deterministic(bytearray(32), z)


def _cases(name):
    return json.loads((VECTORS / name).read_text())["cases"]


LEVEL_BY_NAME = {"ML-KEM-512": L512, "ML-KEM-768": L768, "ML-KEM-1024": L1024}



def test_published_vectors_through_the_python_api():
    # A sample per level; the engine tests run every published case.
    seen = set()
    for case in _cases("mlkem_keygen.json"):
        level = LEVEL_BY_NAME[case["parameterSet"]]
        if case["parameterSet"] in seen:
            continue
        seen.add(case["parameterSet"])
        kp = core.generate_keypair_deterministic(bytes.fromhex(case["d"]),
                                                 bytes.fromhex(case["z"]), level)
        assert kp.public_key.hex().upper() == case["ek"]
        assert kp.secret_key.hex().upper() == case["dk"]
    seen.clear()
    for case in _cases("mlkem_encaps.json"):
        level = LEVEL_BY_NAME[case["parameterSet"]]
        if case["parameterSet"] in seen:
            continue
        seen.add(case["parameterSet"])
        c, k, m = core.encapsulate_deterministic(bytes.fromhex(case["ek"]),
                                                 bytes.fromhex(case["m"]), level)
        assert (c.hex().upper(), k.hex().upper()) == (case["c"], case["k"])
        assert core.decapsulate(c, bytes.fromhex(case["dk"]), level) == k


def test_kem_calls_run_in_parallel_threads():
    kp = core.generate_keypair(L1024)
    errors = []

    def work():
        try:
            for _ in range(20):
                c, ss = core.encapsulate(kp.public_key, L1024)
                assert core.decapsulate(c, kp.secret_key, L1024) == ss
                repr(kp)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
