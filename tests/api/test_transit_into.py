"""korvix.transit: the Transit Package written into, and read into, a caller's buffer.
The bytes must be exactly those of encrypt_hybrid/decrypt_hybrid, whatever kind of buffer
holds the input and the output."""

import mmap
import os

import pytest

import korvix
from korvix import DecryptionError, InvalidParameterError, SecurityLevel, transit

LEVELS = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]


@pytest.fixture(scope="module")
def pairs():
    return {int(level): korvix.generate_keypair(level) for level in LEVELS}


@pytest.mark.parametrize("level", LEVELS, ids=int)
def test_round_trip_with_the_core_both_ways(pairs, level):
    kp = pairs[int(level)]
    for n in (0, 1, 17, 4096, 70_001):
        data = os.urandom(n)
        buf = bytearray(transit.package_size(n, level))
        assert transit.encrypt_into(kp.public_key, memoryview(data), buf, level) == len(buf)
        assert korvix.decrypt_hybrid(bytes(buf), kp.secret_key, level) == data
        package = korvix.encrypt_hybrid(kp.public_key, data, level)
        assert transit.plaintext_size(len(package), level) == n
        # From immutable bytes, and from mutable memory (opened from copies).
        for source in (package, bytearray(package)):
            out = bytearray(b"\xee" * n)
            assert transit.decrypt_into(source, kp.secret_key, out, level) == n
            assert out == data


def test_mmap_output_and_defaults(pairs):
    kp = pairs[768]
    data = os.urandom(3 << 20)
    with mmap.mmap(-1, transit.package_size(len(data))) as m:
        transit.encrypt_into(kp.public_key, data, m)
        assert korvix.decrypt_hybrid(m[:], kp.secret_key) == data


@pytest.mark.parametrize("mutable", [False, True])
def test_failures_leave_only_zeros(pairs, mutable):
    kp = pairs[768]
    package = bytearray(korvix.encrypt_hybrid(kp.public_key, os.urandom(5000)))
    for i in (0, 1100, len(package) - 1):  # capsule, tag, ciphertext
        package[i] ^= 1
        out = bytearray(b"\xff" * 5000)
        with pytest.raises(DecryptionError):
            transit.decrypt_into(package if mutable else bytes(package), kp.secret_key, out)
        assert out == bytes(5000)
        package[i] ^= 1


def test_argument_errors(pairs):
    kp = pairs[768]
    data = os.urandom(100)
    size = transit.package_size(100)
    with pytest.raises(InvalidParameterError, match=f"buf must be {size} bytes, not {size - 1}"):
        transit.encrypt_into(kp.public_key, data, bytearray(size - 1))
    # The key size is checked first, with the core's message.
    with pytest.raises(InvalidParameterError, match="encryption key has incorrect size"):
        transit.encrypt_into(kp.public_key[:-1], data, bytearray(size))
    with pytest.raises(InvalidParameterError, match="decapsulation key has incorrect size"):
        transit.decrypt_into(bytes(size), kp.secret_key[:-1], bytearray(100))
    with pytest.raises(InvalidParameterError, match="too small"):
        transit.decrypt_into(bytes(1000), kp.secret_key, bytearray(0))
    with pytest.raises(InvalidParameterError, match="too small"):
        transit.plaintext_size(1115)
    with pytest.raises(TypeError, match="SecurityLevel"):
        transit.encrypt_into(kp.public_key, data, bytearray(size), 768)
    with pytest.raises((TypeError, BufferError)):
        transit.encrypt_into(kp.public_key, data, bytes(size))
    # The output may not share a byte with an input; nothing is written then.
    work = bytearray(size + 2000)
    view = memoryview(work)
    view[:100] = data
    with pytest.raises(InvalidParameterError, match="overlap"):
        transit.encrypt_into(kp.public_key, view[:100], view[50:50 + size])
    package = korvix.encrypt_hybrid(kp.public_key, data)
    work[:size] = package
    with pytest.raises(InvalidParameterError, match="overlap"):
        transit.decrypt_into(view[:size], kp.secret_key, view[size - 100:size])
    assert work[:size] == package
