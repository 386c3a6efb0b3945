"""X-Wing: the hybrid KEM of ML-KEM-768 and X25519 (draft-connolly-cfrg-xwing-kem).

A secret key is a 32-byte seed; the public key (1216 bytes) is the ML-KEM-768
encapsulation key followed by the X25519 public key; a ciphertext is 1120
bytes; the shared secret is SHA3-256 of both halves' secrets, the X25519
ciphertext and public key and the label ``\\.//^\\``. Secure if either
ML-KEM-768 or X25519 is. Byte arguments accept any bytes-like object.

Errors: `korvix.InvalidParameterError` for a wrong length, a public key
whose ML-KEM part fails FIPS 203's modulus check, or one whose X25519 part
is of low order (the X25519 secret would be all zero, RFC 7748 section 6.1,
and the shared secret would rest on ML-KEM alone); `korvix.RngError` when
the operating system's generator fails. Decapsulation never fails on a
ciphertext of the right length: a changed one yields another secret
(implicit rejection).

Public keys have a checksummed text form, ``public_key_to_text`` /
``public_key_from_text``: Bech32 with the human-readable part ``xwing``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Final

from _korvix_core import InvalidParameterError
from _korvix_native import (
    xwing_decapsulate,
    xwing_encapsulate,
    xwing_generate_keypair,
    xwing_public_key,
)

from . import _bech32

if TYPE_CHECKING:
    # Type-only: the package has no runtime dependencies.
    from typing_extensions import Buffer

__all__ = [
    "CIPHERTEXT_SIZE",
    "PUBLIC_KEY_SIZE",
    "SECRET_KEY_SIZE",
    "SHARED_SECRET_SIZE",
    "TEXT_PREFIX",
    "decapsulate",
    "encapsulate",
    "encapsulate_deterministic",
    "generate_keypair",
    "public_key_from_secret_key",
    "public_key_from_text",
    "public_key_to_text",
]

SECRET_KEY_SIZE: Final = 32
PUBLIC_KEY_SIZE: Final = 1216
CIPHERTEXT_SIZE: Final = 1120
SHARED_SECRET_SIZE: Final = 32
#: The human-readable part of a public key's Bech32 text, followed by ``1``.
TEXT_PREFIX: Final = "xwing"


def generate_keypair() -> tuple[bytes, bytes]:
    """A new key pair ``(secret_key, public_key)``: 32 random bytes and their 1216-byte public key."""
    return xwing_generate_keypair()


def public_key_from_secret_key(secret_key: Buffer) -> bytes:
    """The 1216-byte public key of a 32-byte secret key (the draft's GenerateKeyPairDerand)."""
    return xwing_public_key(secret_key)


def encapsulate(public_key: Buffer) -> tuple[bytes, bytes]:
    """``(ciphertext, shared_secret)``, 1120 and 32 bytes, for a 1216-byte public key."""
    return xwing_encapsulate(public_key, None)


def encapsulate_deterministic(public_key: Buffer, eseed: Buffer) -> tuple[bytes, bytes]:
    """Encapsulation with the caller's 64-byte ``eseed`` (ML-KEM's m, then the X25519 ephemeral
    secret): for known-answer tests only. A repeated eseed gives away the shared secret."""
    return xwing_encapsulate(public_key, eseed)


def decapsulate(ciphertext: Buffer, secret_key: Buffer) -> bytes:
    """The 32-byte shared secret of a 1120-byte ciphertext under a 32-byte secret key."""
    return xwing_decapsulate(ciphertext, secret_key)


def public_key_to_text(public_key: Buffer) -> str:
    """The public key as lower-case Bech32 text: ``xwing1`` followed by 1952 characters."""
    key = bytes(public_key)
    if len(key) != PUBLIC_KEY_SIZE:
        raise InvalidParameterError("an X-Wing public key is 1216 bytes")
    return _bech32.encode(TEXT_PREFIX, key)


def public_key_from_text(text: str) -> bytes:
    """The 1216-byte public key of its Bech32 text, surrounding whitespace ignored;
    `korvix.KeySerializationError` for anything else (other case, prefix, length, alphabet,
    checksum or padding)."""
    return _bech32.decode(TEXT_PREFIX, text, PUBLIC_KEY_SIZE)
