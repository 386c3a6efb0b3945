"""The module frame: names, exception classes, argument binding and conversion."""

import importlib
import shutil
import subprocess
import sys

import pytest

import _korvix_core as core
import korvix
from _korvix_core import SecurityLevel

EXPECTED_ALL = [
    "KorvixError", "DecapsulationError", "DecryptionError", "InvalidParameterError", "RngError",
    "KeySerializationError", "SecurityLevel", "KeyPair", "generate_keypair", "encapsulate",
    "decapsulate", "serialize_public_key", "deserialize_public_key",
    "generate_keypair_deterministic", "encapsulate_deterministic", "encrypt_hybrid",
    "decrypt_hybrid", "load_public_key_pem", "load_public_key_json", "load_secret_key_raw",
    "load_secret_key_pem", "StreamEncryptorHandle", "StreamDecryptorHandle",
    "stream_encryptor_new", "stream_decryptor_from_header",
]


def test_all_names_in_registration_order():
    assert core.__all__ == EXPECTED_ALL
    assert korvix.__all__ == core.__all__
    public = [n for n in dir(core) if not n.startswith("_")]
    assert sorted(public) == sorted(EXPECTED_ALL)
    for name in EXPECTED_ALL:
        assert getattr(korvix, name) is getattr(core, name)
    assert core.__doc__.startswith("Modulo Python `_korvix_core`.\n\n")


def test_reimport_gives_identical_objects():
    before = {name: getattr(core, name) for name in EXPECTED_ALL[:8] + EXPECTED_ALL[21:23]}
    members = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]
    saved = sys.modules.pop("_korvix_core")
    try:
        fresh = importlib.import_module("_korvix_core")
        assert fresh is not saved
        for name, obj in before.items():
            assert getattr(fresh, name) is obj, name
        assert [fresh.SecurityLevel.ML_KEM_512, fresh.SecurityLevel.ML_KEM_768,
                fresh.SecurityLevel.ML_KEM_1024] == members
        assert fresh.SecurityLevel.ML_KEM_768 is members[1]
        assert fresh.__all__ == EXPECTED_ALL
    finally:
        sys.modules["_korvix_core"] = saved


EXCEPTIONS = [
    ("KorvixError", Exception, "Base exception for all Korvix errors."),
    ("DecapsulationError", core.KorvixError, "ML-KEM structural decapsulation error."),
    ("DecryptionError", core.KorvixError, "AES-GCM authentication tag verification failed."),
    ("InvalidParameterError", core.KorvixError, "Invalid parameter (buffer size, security level)."),
    ("RngError", core.KorvixError, "CSPRNG not available from the operating system."),
    ("KeySerializationError", core.KorvixError,
     "Invalid key serialization format (PEM header, JSON, magic bytes, truncated blob)."),
]


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_classes(name, base, doc):
    cls = getattr(core, name)
    assert cls.__module__ == "korvix" and cls.__name__ == name
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    for builtin in (ValueError, TypeError, OSError):
        assert not issubclass(cls, builtin)


def test_classes_cannot_be_instantiated_or_subclassed():
    for cls in (core.SecurityLevel, core.KeyPair, core.StreamEncryptorHandle,
                core.StreamDecryptorHandle):
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("X", (cls,), {})
    assert core.KeyPair.__doc__ == (
        "Par de claves ML-KEM.\n\nContiene la clave publica y la clave secreta como `bytes` de Python.")
    assert core.StreamEncryptorHandle.__doc__ == (
        "Handle de cifrador de stream. Conserva el shared_secret entre llamadas.")


TEXT_SIGNATURES = [
    (core.generate_keypair, "(level=...)"),
    (core.encapsulate, "(public_key, level=...)"),
    (core.decapsulate, "(capsule, secret_key, level=...)"),
    (core.serialize_public_key, "(public_key)"),
    (core.deserialize_public_key, "(b64, level=...)"),
    (core.generate_keypair_deterministic, "(d, z, level=...)"),
    (core.encapsulate_deterministic, "(public_key, m, level=...)"),
    (core.encrypt_hybrid, "(recipient_public_key, plaintext, level=...)"),
    (core.decrypt_hybrid, "(encrypted_package, secret_key, level=...)"),
    (core.load_public_key_pem, "(pem, level=...)"),
    (core.load_public_key_json, "(json)"),
    (core.load_secret_key_raw, "(blob, password)"),
    (core.load_secret_key_pem, "(pem, password)"),
    (core.stream_encryptor_new, "(recipient_public_key, chunk_size, level=...)"),
    (core.stream_decryptor_from_header, "(header_bytes, secret_key, level)"),
    (core.KeyPair.export_secret_key_raw, "($self, password)"),
    (core.KeyPair.public_key_pem, "($self)"),
    (core.StreamDecryptorHandle.decrypt_chunk, "($self, ciphertext, tag)"),
    (core.StreamEncryptorHandle.base_nonce, "($self)"),
]


@pytest.mark.parametrize("fn,sig", TEXT_SIGNATURES, ids=lambda v: getattr(v, "__name__", v))
def test_text_signatures(fn, sig):
    assert fn.__text_signature__ == sig
    if not isinstance(fn, type(core.KeyPair.public_key_pem)):
        assert fn.__module__ == "_korvix_core"


def _notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


BINDING_ERRORS = [
    (lambda: core.generate_keypair(SecurityLevel.ML_KEM_512, 1),
     "generate_keypair() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: core.serialize_public_key(b"", b""),
     "serialize_public_key() takes 1 positional arguments but 2 were given"),
    (lambda: core.decapsulate(b"c", secret_key=b"s", capsule=b"c"),
     "decapsulate() got multiple values for argument 'capsule'"),
    (lambda: core.encapsulate(b"", lvl=1),
     "encapsulate() got an unexpected keyword argument 'lvl'"),
    (lambda: core.stream_decryptor_from_header(b"h", b"s"),
     "stream_decryptor_from_header() missing 1 required positional argument: 'level'"),
    (lambda: core.decapsulate(),
     "decapsulate() missing 2 required positional arguments: 'capsule' and 'secret_key'"),
    (lambda: core.stream_decryptor_from_header(),
     "stream_decryptor_from_header() missing 3 required positional arguments: "
     "'header_bytes', 'secret_key' and 'level'"),
    (lambda: core.KeyPair.export_secret_key_raw(core.generate_keypair(), b"", b""),
     "KeyPair.export_secret_key_raw() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS, ids=[m for _, m in BINDING_ERRORS])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as ei:
        call()
    assert str(ei.value) == message
    assert _notes(ei) == []


class Bytes(bytes):
    pass


CONVERSION_ERRORS = [
    (lambda: core.serialize_public_key(bytearray(b"ab")),
     "'bytearray' object is not an instance of 'bytes'", "public_key"),
    (lambda: core.decapsulate(bytearray(10), b""),
     "'bytearray' object is not an instance of 'bytes'", "capsule"),
    (lambda: core.decapsulate(b"", memoryview(b"x")),
     "'memoryview' object is not an instance of 'bytes'", "secret_key"),
    (lambda: core.serialize_public_key(None), "'None' is not an instance of 'bytes'", "public_key"),
    (lambda: core.encapsulate(b"", None), "'None' is not an instance of 'SecurityLevel'", "level"),
    (lambda: core.encapsulate(b"", 768), "'int' object is not an instance of 'SecurityLevel'",
     "level"),
    (lambda: core.deserialize_public_key(b"abc"), "'bytes' object is not an instance of 'str'",
     "b64"),
    # the first bad argument, in declaration order, decides
    (lambda: core.decapsulate("x", "y", 1), "'str' object is not an instance of 'bytes'",
     "capsule"),
]


@pytest.mark.parametrize("call,message,param", CONVERSION_ERRORS,
                         ids=[f"{p}:{m}" for _, m, p in CONVERSION_ERRORS])
def test_conversion_errors_carry_a_note(call, message, param):
    with pytest.raises(TypeError) as ei:
        call()
    assert str(ei.value) == message
    assert _notes(ei) == [f"while processing '{param}'"]


def test_lone_surrogate_raises_the_encoding_error_with_note():
    with pytest.raises(UnicodeEncodeError) as ei:
        core.deserialize_public_key("abc\udc80")
    assert _notes(ei) == ["while processing 'b64'"]


def test_bytes_subclass_is_accepted():
    assert core.serialize_public_key(Bytes(b"\x00\x01\x02\x03\x04")) == "AAECAwQ"
    assert core.serialize_public_key(public_key=b"\xfb\xff") == "-_8"


@pytest.mark.parametrize("n", [0, 1, 2, 3, 800, 1184, 1568])
def test_serialize_public_key_matches_base64(n):
    import base64
    import os
    data = os.urandom(n)
    text = core.serialize_public_key(data)
    assert text == base64.urlsafe_b64encode(data).decode().rstrip("=")
    assert "=" not in text


@pytest.mark.skipif(shutil.which("nm") is None or not sys.platform.startswith("linux"),
                    reason="needs binutils nm on Linux")
def test_only_the_init_function_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", core.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__korvix_core"]
    assert core.__file__.endswith(".abi3.so")
