"""encrypt_hybrid / decrypt_hybrid: layout, errors and tampering."""

import os

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_core as core
from _korvix_core import DecryptionError, InvalidParameterError, SecurityLevel

LEVELS = [(SecurityLevel.ML_KEM_512, 768), (SecurityLevel.ML_KEM_768, 1088),
          (SecurityLevel.ML_KEM_1024, 1568)]


@pytest.fixture(scope="module")
def pairs():
    return {int(level): core.generate_keypair(level) for level, _ in LEVELS}


@pytest.mark.parametrize("level,capsule_len", LEVELS, ids=lambda v: repr(v))
def test_round_trip_and_layout(pairs, level, capsule_len):
    kp = pairs[int(level)]
    for n in (0, 1, 15, 16, 17, 1000, 70_000):
        plaintext = os.urandom(n)
        package = core.encrypt_hybrid(kp.public_key, plaintext, level)
        assert len(package) == capsule_len + 28 + n
        assert core.decrypt_hybrid(package, kp.secret_key, level) == plaintext
        # The layout, checked with an independent AES-GCM.
        capsule, nonce = package[:capsule_len], package[capsule_len:capsule_len + 12]
        tag, ciphertext = package[capsule_len + 12:capsule_len + 28], package[capsule_len + 28:]
        key = core.decapsulate(capsule, kp.secret_key, level)
        assert AESGCM(key).decrypt(nonce, ciphertext + tag, None) == plaintext


# Outputs from 32 MiB up are allocated with huge pages advised on their 2 MiB-aligned
# interior: a package just below that size, exactly at it and past it, with content that
# differs per page so a page written twice or skipped would show.
@pytest.mark.parametrize("n", [(32 << 20) - 1117, (32 << 20) - 1116, (32 << 20) + 4097])
def test_large_outputs_round_trip(pairs, n):
    kp = pairs[int(SecurityLevel.ML_KEM_768)]
    plaintext = b"".join(i.to_bytes(4, "big") * 1024 for i in range(n // 4096 + 1))[:n]
    package = core.encrypt_hybrid(kp.public_key, plaintext)
    key = core.decapsulate(package[:1088], kp.secret_key)
    sealed = AESGCM(key).encrypt(package[1088:1100], plaintext, None)
    assert package[1116:] == sealed[:-16] and package[1100:1116] == sealed[-16:]
    del sealed
    assert core.decrypt_hybrid(package, kp.secret_key) == plaintext


def test_defaults_and_fresh_randomness(pairs):
    kp = pairs[int(SecurityLevel.ML_KEM_768)]
    a = core.encrypt_hybrid(kp.public_key, b"same")
    b = core.encrypt_hybrid(recipient_public_key=kp.public_key, plaintext=b"same")
    assert a[:1088] != b[:1088] and a[1088:1100] != b[1088:1100]
    assert core.decrypt_hybrid(a, kp.secret_key) == b"same"
    assert core.decrypt_hybrid(encrypted_package=b, secret_key=kp.secret_key) == b"same"


def test_every_changed_byte_fails_authentication(pairs):
    level = SecurityLevel.ML_KEM_512
    kp = pairs[int(level)]
    package = core.encrypt_hybrid(kp.public_key, b"attack at dawn", level)
    # capsule (first, middle, last byte), nonce, tag and ciphertext bytes
    for i in (0, 400, 767, 768, 779, 780, 795, 796, len(package) - 1):
        bad = bytearray(package)
        bad[i] ^= 0x80
        with pytest.raises(DecryptionError) as ei:
            core.decrypt_hybrid(bytes(bad), kp.secret_key, level)
        assert ei.value.args == ("AES-GCM authentication tag verification failed",)
    with pytest.raises(DecryptionError):
        core.decrypt_hybrid(package + b"\0", kp.secret_key, level)
    other = core.generate_keypair(level)
    with pytest.raises(DecryptionError):
        core.decrypt_hybrid(package, other.secret_key, level)


def test_size_errors(pairs):
    kp768 = pairs[int(SecurityLevel.ML_KEM_768)]
    cases = [
        (lambda: core.encrypt_hybrid(kp768.public_key[:-1], b"x"),
         "encryption key has incorrect size"),
        (lambda: core.encrypt_hybrid(kp768.public_key, b"x", SecurityLevel.ML_KEM_512),
         "encryption key has incorrect size"),
        (lambda: core.decrypt_hybrid(bytes(1115), kp768.secret_key),
         "Encrypted package too small for the given security level"),
        # short package with a wrong-size key: the package is judged first
        (lambda: core.decrypt_hybrid(bytes(10), b"short"),
         "Encrypted package too small for the given security level"),
        (lambda: core.decrypt_hybrid(bytes(1116), kp768.secret_key, SecurityLevel.ML_KEM_512),
         "decapsulation key has incorrect size"),
        (lambda: core.decrypt_hybrid(bytes(795), kp768.secret_key, SecurityLevel.ML_KEM_512),
         "Encrypted package too small for the given security level"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidParameterError) as ei:
            call()
        assert str(ei.value) == message
    # 1116 bytes pass the length check and are judged by the tag
    with pytest.raises(DecryptionError):
        core.decrypt_hybrid(bytes(1116), kp768.secret_key)


def test_argument_errors_name_the_parameter(pairs):
    kp = pairs[int(SecurityLevel.ML_KEM_768)]
    for call, param in [(lambda: core.encrypt_hybrid(kp.public_key, "text"), "plaintext"),
                        (lambda: core.encrypt_hybrid(bytearray(kp.public_key), b""),
                         "recipient_public_key"),
                        (lambda: core.decrypt_hybrid(b"", kp.secret_key, 768), "level")]:
        with pytest.raises(TypeError) as ei:
            call()
        assert ei.value.__notes__ == [f"while processing '{param}'"]


SIZE_REFUSAL_UNDER_MEMORY_LIMIT = r"""
import resource, sys
import _korvix_core as core
kp = core.generate_keypair()
big = bytes(400 << 20)
unraisable = []
sys.unraisablehook = unraisable.append
with open("/proc/self/statm") as f:
    vm = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
cases = [
    (lambda: core.encrypt_hybrid(b"x", big), "encryption key has incorrect size"),
    (lambda: core.decrypt_hybrid(big, b"x"), "decapsulation key has incorrect size"),
]
for call, message in cases:
    try:
        call()
    except core.InvalidParameterError as e:
        assert str(e) == message, e
    else:
        raise AssertionError("no error")
assert not unraisable, unraisable
print("ok")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit is incompatible with ASan's shadow memory")
def test_size_refusals_precede_the_result_allocation():
    # With no memory for the result, a wrong key size must still surface as
    # its InvalidParameterError, not as a failure to build the result.
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", SIZE_REFUSAL_UNDER_MEMORY_LIMIT],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
