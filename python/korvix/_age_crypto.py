"""The primitives korvix.age is built on, chosen in this one place.

korvix.age needs ChaCha20-Poly1305 (RFC 8439), X25519 (RFC 7748), HKDF-SHA-256 (RFC 5869),
HMAC-SHA-256 (RFC 2104) and HPKE base mode (RFC 9180) with the MLKEM768-X25519 KEM (X-Wing)
from the post-quantum HPKE draft. They come from korvix's own engine (``korvix.hazmat``,
``korvix.hpke``, ``korvix.xwing``) when this build has it; while a module is missing, the
``cryptography`` package stands in for it (a development fallback: korvix itself depends on
nothing). Everything below speaks one contract whichever backend serves it:

- ``ChaCha20Poly1305(key).encrypt/decrypt(nonce, data, aad)``: ciphertext || 16-byte tag; a
  failed tag raises one of ``AUTHENTICATION_ERRORS``;
- ``x25519_public_key(secret)``, ``x25519(secret, peer)``: ``LowOrderPointError`` when the shared
  secret is all zero;
- ``hkdf_sha256(ikm, salt, info)`` (32 bytes), ``hmac_sha256(key, data)``;
- ``hybrid_public_key(seed)`` (a seed is 32 random bytes),
  ``hybrid_seal(public_key, plaintext, info) -> (enc, ciphertext)``,
  ``hybrid_open(enc, ciphertext, seed, info)``: HPKE SealBase/OpenBase with MLKEM768-X25519,
  HKDF-SHA256 and ChaCha20Poly1305, empty aad; an all-zero X25519 share raises
  ``LowOrderPointError``, anything else that fails to open one of ``AUTHENTICATION_ERRORS``.
"""

from __future__ import annotations

import hashlib
import hmac
import importlib
from types import ModuleType
from typing import Any, Final, Protocol

from _korvix_core import DecryptionError, KorvixError

__all__ = [
    "AUTHENTICATION_ERRORS",
    "BACKEND",
    "ChaCha20Poly1305",
    "LowOrderPointError",
    "hkdf_sha256",
    "hmac_sha256",
    "hybrid_open",
    "hybrid_public_key",
    "hybrid_seal",
    "x25519",
    "x25519_public_key",
]

HYBRID_PUBLIC_KEY_SIZE: Final = 1216
"""ML-KEM-768 encapsulation key (1184 bytes) || X25519 public key (32 bytes)."""
HYBRID_ENC_SIZE: Final = 1120
"""ML-KEM-768 ciphertext (1088 bytes) || X25519 ephemeral share (32 bytes)."""
_MLKEM768_EK_SIZE: Final = 1184
_MLKEM768_CT_SIZE: Final = 1088


class LowOrderPointError(KorvixError):
    """An X25519 exchange gave the all-zero shared secret: the peer's point has low order."""


class _Aead(Protocol):
    def encrypt(self, nonce: bytes, data: bytes, associated_data: bytes | None, /) -> bytes: ...
    def decrypt(self, nonce: bytes, data: bytes, associated_data: bytes | None, /) -> bytes: ...


class _AeadFactory(Protocol):
    def __call__(self, key: bytes, /) -> _Aead: ...


def _optional(name: str) -> ModuleType | None:
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


# Imported by name so that type checkers need neither the engine's modules (they may not be
# built yet) nor the fallback's stubs; what is taken from them is typed where it is bound.
_hazmat: Final = _optional("korvix.hazmat")
_hpke: Final = _optional("korvix.hpke")
_xwing: Final = _optional("korvix.xwing")
_fallback: Final = (None if _hazmat is not None and _hpke is not None and _xwing is not None
                    else importlib.import_module("cryptography.hazmat.primitives.hpke"))

BACKEND: Final = ("korvix" if _fallback is None
                  else "cryptography" if _hazmat is None else "korvix+cryptography")
"""Which implementation serves the primitives: ``"korvix"`` (its engine), ``"cryptography"``
(the development fallback) or ``"korvix+cryptography"`` (the engine's symmetric and X25519
primitives with the fallback's HPKE)."""

_ZERO32: Final = bytes(32)
_XWING_EXPANDED_SIZE: Final = 96  # SHAKE256 output of X-Wing's key expansion: d, z, X25519 secret


def _attr(module: ModuleType, name: str) -> Any:
    return getattr(module, name)


if _hazmat is not None:
    ChaCha20Poly1305: _AeadFactory = _attr(_hazmat, "ChaCha20Poly1305")
    _authentication_errors: tuple[type[Exception], ...] = (DecryptionError,)
    _hazmat_x25519 = _attr(_hazmat, "x25519")
    _hazmat_public_key = _attr(_hazmat, "x25519_public_key")
    _hazmat_hkdf = _attr(_hazmat, "hkdf_sha256")
    _hazmat_hmac = _attr(_hazmat, "hmac_sha256")

    def x25519_public_key(secret: bytes) -> bytes:
        return bytes(_hazmat_public_key(secret))

    def x25519(secret: bytes, peer: bytes) -> bytes:
        # Lengths are checked by the caller, so the engine's only refusal is the zero secret.
        try:
            return bytes(_hazmat_x25519(secret, peer))
        except KorvixError as exc:
            raise LowOrderPointError("the X25519 shared secret is all zero") from exc

    def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes) -> bytes:
        return bytes(_hazmat_hkdf(ikm, salt=salt, info=info, length=32))

    def hmac_sha256(key: bytes, data: bytes) -> bytes:
        return bytes(_hazmat_hmac(key, data))
else:
    _aead_module = importlib.import_module("cryptography.hazmat.primitives.ciphers.aead")
    _x25519_module = importlib.import_module("cryptography.hazmat.primitives.asymmetric.x25519")
    _invalid_tag: type[Exception] = _attr(importlib.import_module("cryptography.exceptions"),
                                          "InvalidTag")
    ChaCha20Poly1305 = _attr(_aead_module, "ChaCha20Poly1305")
    _authentication_errors = (_invalid_tag, DecryptionError)
    _X25519Private: Any = _attr(_x25519_module, "X25519PrivateKey")
    _X25519Public: Any = _attr(_x25519_module, "X25519PublicKey")

    def x25519_public_key(secret: bytes) -> bytes:
        return bytes(_X25519Private.from_private_bytes(secret).public_key().public_bytes_raw())

    def x25519(secret: bytes, peer: bytes) -> bytes:
        private = _X25519Private.from_private_bytes(secret)
        try:
            shared = bytes(private.exchange(_X25519Public.from_public_bytes(peer)))
        except ValueError as exc:  # its refusal of the all-zero result
            raise LowOrderPointError("the X25519 shared secret is all zero") from exc
        if hmac.compare_digest(shared, _ZERO32):
            raise LowOrderPointError("the X25519 shared secret is all zero")
        return shared

    def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes) -> bytes:
        # RFC 5869 with a 32-byte output: one Expand block.
        prk = hmac.digest(salt, ikm, "sha256")  # an empty salt is HashLen zeros to HMAC
        return hmac.digest(prk, info + b"\x01", "sha256")

    def hmac_sha256(key: bytes, data: bytes) -> bytes:
        return hmac.digest(key, data, "sha256")


AUTHENTICATION_ERRORS: Final = _authentication_errors
"""What a failed ChaCha20-Poly1305 tag or HPKE open raises."""

if _hpke is not None and _xwing is not None:
    _suite: Any = _attr(_hpke, "Suite")(_attr(_hpke, "KEM").MLKEM768_X25519,
                                        _attr(_hpke, "KDF").HKDF_SHA256,
                                        _attr(_hpke, "AEAD").CHACHA20_POLY1305)
    _xwing_public_key = _attr(_xwing, "public_key_from_secret_key")

    def hybrid_public_key(seed: bytes) -> bytes:
        return bytes(_xwing_public_key(seed))

    def _hpke_seal(public_key: bytes, plaintext: bytes, info: bytes) -> bytes:
        return bytes(_suite.encrypt(plaintext, public_key, info=info))

    def _hpke_open(enc_and_ciphertext: bytes, seed: bytes, info: bytes) -> bytes:
        try:
            return bytes(_suite.decrypt(enc_and_ciphertext, seed, info=info))
        except DecryptionError:
            raise
        except KorvixError as exc:
            raise DecryptionError("the hybrid stanza does not open") from exc
else:
    assert _fallback is not None
    _pq: ModuleType = _fallback
    _mlkem_module = importlib.import_module("cryptography.hazmat.primitives.asymmetric.mlkem")
    _x25519_keys = importlib.import_module("cryptography.hazmat.primitives.asymmetric.x25519")
    _suite = _attr(_pq, "Suite")(_attr(_pq, "KEM").MLKEM768_X25519,
                                       _attr(_pq, "KDF").HKDF_SHA256,
                                       _attr(_pq, "AEAD").CHACHA20_POLY1305)

    def _expand(seed: bytes) -> tuple[bytes, bytes]:
        """X-Wing's expandDecapsulationKey: SHAKE256(seed, 96) = ML-KEM d || z, X25519 secret."""
        expanded = hashlib.shake_256(seed).digest(_XWING_EXPANDED_SIZE)
        return expanded[:64], expanded[64:]

    def _private(seed: bytes) -> Any:
        mlkem_seed, x25519_secret = _expand(seed)
        return _attr(_pq, "MLKEM768X25519PrivateKey")(
            _attr(_mlkem_module, "MLKEM768PrivateKey").from_seed_bytes(mlkem_seed),
            _attr(_x25519_keys, "X25519PrivateKey").from_private_bytes(x25519_secret))

    def hybrid_public_key(seed: bytes) -> bytes:
        mlkem_seed, x25519_secret = _expand(seed)
        mlkem_key = _attr(_mlkem_module, "MLKEM768PrivateKey").from_seed_bytes(mlkem_seed)
        return bytes(mlkem_key.public_key().public_bytes_raw()) + x25519_public_key(x25519_secret)

    def _hpke_seal(public_key: bytes, plaintext: bytes, info: bytes) -> bytes:
        key = _attr(_pq, "MLKEM768X25519PublicKey")(
            _attr(_mlkem_module, "MLKEM768PublicKey").from_public_bytes(
                public_key[:_MLKEM768_EK_SIZE]),
            _attr(_x25519_keys, "X25519PublicKey").from_public_bytes(
                public_key[_MLKEM768_EK_SIZE:]))
        return bytes(_suite.encrypt(plaintext, key, info))

    def _hpke_open(enc_and_ciphertext: bytes, seed: bytes, info: bytes) -> bytes:
        return bytes(_suite.decrypt(enc_and_ciphertext, _private(seed), info))


def hybrid_seal(public_key: bytes, plaintext: bytes, info: bytes) -> tuple[bytes, bytes]:
    """HPKE SealBase to an MLKEM768-X25519 public key: (enc, ciphertext)."""
    sealed = _hpke_seal(public_key, plaintext, info)
    return sealed[:HYBRID_ENC_SIZE], sealed[HYBRID_ENC_SIZE:]


def hybrid_open(enc: bytes, ciphertext: bytes, seed: bytes, info: bytes) -> bytes:
    """HPKE OpenBase with an MLKEM768-X25519 seed. The X25519 half of `enc` is checked first:
    a share that makes the X25519 secret all zero raises LowOrderPointError, whether or not the
    backend's KEM would have refused it."""
    x25519_secret = hashlib.shake_256(seed).digest(_XWING_EXPANDED_SIZE)[64:]
    x25519(x25519_secret, enc[_MLKEM768_CT_SIZE:])
    return _hpke_open(enc + ciphertext, seed, info)
