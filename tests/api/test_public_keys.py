"""korvix.keys.read_public_key: a public key of any level, from any of its forms, and one
clear refusal for what is not one."""

import os
import re

import pytest
from cryptography.hazmat.primitives import serialization as ser
from cryptography.hazmat.primitives.asymmetric import mlkem, x25519

import korvix
from korvix import KeySerializationError, SecurityLevel, keys

LEVELS = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]


def forms(pair):
    spki = keys.public_key_to_spki_der(pair.public_key)
    return {
        "armour": pair.public_key_pem(),
        "json": pair.public_key_json(),
        "json over lines": pair.public_key_json().replace(",", ",\n  "),
        "url": korvix.serialize_public_key(pair.public_key),
        "url with comment": "# alice\n" + korvix.serialize_public_key(pair.public_key) + "\n",
        "spki pem": keys.public_key_to_spki_pem(pair.public_key),
        "spki der": spki,
        "armour bytes": pair.public_key_pem().encode(),
    }


@pytest.mark.parametrize("level", LEVELS, ids=repr)
@pytest.mark.parametrize("form", list(forms(korvix.generate_keypair())))
def test_every_form_and_level(tmp_path, level, form):
    pair = korvix.generate_keypair(level)
    source = forms(pair)[form]
    assert keys.read_public_key(source) == (level, pair.public_key)
    path = tmp_path / "key.pub"
    path.write_bytes(source if isinstance(source, bytes) else source.encode())
    assert keys.read_public_key(path) == (level, pair.public_key)  # a path object
    assert keys.read_public_key(str(path)) == (level, pair.public_key)  # a path as text


def test_url_text_starting_with_0_is_not_taken_for_der(tmp_path):
    # "0" is 0x30, the first byte of a DER SEQUENCE; one key in 64 has such text.
    pair = next(p for p in iter(korvix.generate_keypair, None)
                if korvix.serialize_public_key(p.public_key).startswith("0"))
    path = tmp_path / "key.pub"
    path.write_text(korvix.serialize_public_key(pair.public_key) + "\n")
    assert keys.read_public_key(path) == (SecurityLevel.ML_KEM_768, pair.public_key)


def test_cryptography_spki_is_read():
    theirs = mlkem.MLKEM1024PrivateKey.generate().public_key()
    pem = theirs.public_bytes(ser.Encoding.PEM, ser.PublicFormat.SubjectPublicKeyInfo)
    assert keys.read_public_key(pem) == (SecurityLevel.ML_KEM_1024, theirs.public_bytes_raw())


def refusals(tmp_path):
    pair = korvix.generate_keypair(SecurityLevel.ML_KEM_1024)
    identity_path = tmp_path / "id.txt"
    keys.write_identity(identity_path, keys.generate_identity())
    x = x25519.X25519PrivateKey.generate().public_key()
    return {
        "identity file": (str(identity_path), KeySerializationError, "secret key (KORVIX IDENTITY)"),
        "pkcs8": (keys.identity_to_pkcs8_pem(keys.generate_identity()), KeySerializationError,
                  "secret key (PRIVATE KEY)"),
        "secret key as url": (korvix.serialize_public_key(pair.secret_key), KeySerializationError,
                              "size of an ML-KEM-1024 secret key"),
        "age recipient": ("age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p",
                          KeySerializationError, "age recipient"),
        "ssh key": ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"
                    " me@host", KeySerializationError, "OpenSSH public key"),
        "two keys": (pair.public_key_pem() * 2, KeySerializationError, "holds 2 public keys"),
        "x25519 spki": (x.public_bytes(ser.Encoding.PEM, ser.PublicFormat.SubjectPublicKeyInfo),
                        keys.KeyFormatError, "not an ML-KEM object identifier"),
        "word": ("hello", KeySerializationError, "neither a public key nor an existing file"),
        "empty": ("", KeySerializationError, "neither"),
        "missing file": ("nosuch.pub", FileNotFoundError, "No such file"),
        "missing path": (os.path.join(str(tmp_path), "nosuch"), FileNotFoundError, "No such file"),
        "folder": (str(tmp_path), IsADirectoryError, "Is a directory"),
        "cut armour": (pair.public_key_pem()[:-40], KeySerializationError, "PEM"),
        "binary": (b"\xff\xfe\x00", KeySerializationError, "neither text nor a DER"),
    }


CASES = ["identity file", "pkcs8", "secret key as url", "age recipient", "ssh key", "two keys",
         "x25519 spki", "word", "empty", "missing file", "missing path", "folder", "cut armour",
         "binary"]


@pytest.mark.parametrize("case", CASES)
def test_refusals_say_what_the_input_is(tmp_path, case):
    source, error, fragment = refusals(tmp_path)[case]
    with pytest.raises(error, match=re.escape(fragment)):
        keys.read_public_key(source)
