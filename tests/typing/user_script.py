# pyright: strict
"""Ordinary code using korvix, checked by mypy --strict, pyright (strict) and run as is.

Every public name of the package appears here with the type a user would
expect (`assert_type` makes the checkers prove it). Each area has its own
function, called from `main`; new modules get a function of their own.
"""

from __future__ import annotations

import io
import struct
from typing import assert_type

import korvix
from korvix import KeyPair, SecurityLevel


def check_version() -> None:
    assert_type(korvix.__version__, str)
    assert korvix.__version__


def check_errors() -> None:
    classes: list[type[korvix.KorvixError]] = [
        korvix.DecapsulationError,
        korvix.DecryptionError,
        korvix.InvalidParameterError,
        korvix.RngError,
        korvix.KeySerializationError,
    ]
    assert all(issubclass(c, korvix.KorvixError) for c in classes)
    try:
        korvix.encapsulate(b"short")
    except korvix.InvalidParameterError as exc:
        assert_type(str(exc), str)


def check_levels() -> SecurityLevel:
    levels = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]
    assert [int(x) for x in levels] == [512, 768, 1024]
    assert SecurityLevel.ML_KEM_768 == 768
    return SecurityLevel.ML_KEM_512


def check_kem(level: SecurityLevel) -> KeyPair:
    kp = korvix.generate_keypair(level)
    assert_type(kp, KeyPair)
    assert_type(kp.public_key, bytes)
    assert_type(kp.secret_key, bytes)
    assert_type(kp.level, SecurityLevel)
    capsule, secret = korvix.encapsulate(kp.public_key, kp.level)
    assert korvix.decapsulate(capsule, kp.secret_key, kp.level) == secret

    fixed = korvix.generate_keypair_deterministic(bytes(32), bytes(32), level)
    c2, s2, m = korvix.encapsulate_deterministic(fixed.public_key, bytes(32), level)
    assert_type(m, bytes)
    assert korvix.decapsulate(c2, fixed.secret_key, level) == s2
    korvix.generate_keypair()  # the default level
    return kp


def check_hybrid(kp: KeyPair) -> None:
    package = korvix.encrypt_hybrid(kp.public_key, b"payload", kp.level)
    assert_type(package, bytes)
    assert korvix.decrypt_hybrid(package, kp.secret_key, kp.level) == b"payload"


def check_key_text(kp: KeyPair) -> None:
    text = korvix.serialize_public_key(kp.public_key)
    assert_type(text, str)
    assert text == kp.public_key_b64()
    assert korvix.deserialize_public_key(text, kp.level) == kp.public_key
    assert korvix.load_public_key_pem(kp.public_key_pem(), kp.level) == kp.public_key
    key, level = korvix.load_public_key_json(kp.public_key_json())
    assert_type(level, SecurityLevel)
    assert key == kp.public_key and level is kp.level

    blob = kp.export_secret_key_raw(b"pw")
    secret, level = korvix.load_secret_key_raw(blob, b"pw")
    assert_type(secret, bytes)
    assert secret == kp.secret_key
    secret, level = korvix.load_secret_key_pem(kp.export_secret_key_pem(b"pw"), b"pw")
    assert secret == kp.secret_key


def check_stream(kp: KeyPair) -> None:
    header, enc = korvix.stream_encryptor_new(kp.public_key, 1024, kp.level)
    assert_type(enc, korvix.StreamEncryptorHandle)
    wire = io.BytesIO()
    wire.write(header)
    for chunk in (b"a" * 1024, b"b" * 10):
        wire.write(enc.encrypt_chunk(chunk))
    assert (enc.chunk_index(), enc.chunk_size(), len(enc.base_nonce())) == (2, 1024, 12)
    wire.write(enc.finalize())

    wire.seek(0)
    dec = korvix.stream_decryptor_from_header(wire.read(len(header)), kp.secret_key, kp.level)
    assert_type(dec, korvix.StreamDecryptorHandle)
    out = b""
    while True:
        (length,) = struct.unpack(">I", wire.read(4))
        assert isinstance(length, int)
        ciphertext, tag = wire.read(length), wire.read(16)
        if length == 0:
            dec.process_eof(tag)
            break
        out += dec.decrypt_chunk(ciphertext, tag)
    assert_type(dec.eof_seen(), bool)
    assert dec.eof_seen() and dec.chunk_index() == 3 and dec.chunk_size() == 1024
    dec.finalize()
    assert out == b"a" * 1024 + b"b" * 10


def main() -> None:
    check_version()
    check_errors()
    kp = check_kem(check_levels())
    check_hybrid(kp)
    check_key_text(kp)
    check_stream(kp)


if __name__ == "__main__":
    main()
