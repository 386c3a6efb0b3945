"""The primitives korvix.age is built on, chosen in this one place.

korvix.age needs ChaCha20-Poly1305 (RFC 8439), X25519 (RFC 7748), HKDF-SHA-256 (RFC 5869),
HMAC-SHA-256 (RFC 2104) and HPKE base mode (RFC 9180) with the MLKEM768-X25519 KEM (X-Wing)
from the post-quantum HPKE draft. Each comes from korvix's own engine (``korvix.hazmat``,
``korvix.hpke``, ``korvix.xwing``) when this build has it; while one is missing, the standard
library (HMAC, HKDF) or the ``cryptography`` package (the others) stands in for it, a
development fallback: korvix itself depends on nothing. ``BACKENDS`` says which serves what.
Everything below speaks one contract whichever backend serves it:

- ``ChaCha20Poly1305(key).encrypt/decrypt(nonce, data, aad)``: ciphertext || 16-byte tag; a
  failed tag raises korvix.DecryptionError;
- ``x25519_public_key(secret)``, ``x25519(secret, peer)``: ``LowOrderPointError`` when the shared
  secret is all zero;
- ``hkdf_sha256(ikm, salt, info)`` (32 bytes), ``hmac_sha256(key, data)``;
- ``hybrid_public_key(seed)`` (a seed is 32 random bytes),
  ``hybrid_seal(public_key, plaintext, info) -> (enc, ciphertext)``,
  ``hybrid_open(enc, ciphertext, seed, info)``: HPKE SealBase/OpenBase with MLKEM768-X25519,
  HKDF-SHA256 and ChaCha20Poly1305, empty aad; an all-zero X25519 share raises
  ``LowOrderPointError``, anything else that fails to open korvix.DecryptionError.
"""

from __future__ import annotations

import hashlib
import hmac
import importlib
from types import ModuleType
from typing import Any, Final, Protocol

from _korvix_core import DecryptionError, KorvixError

__all__ = [
    "BACKENDS",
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


# Imported by name so that type checkers need neither the engine's modules (some may not be
# built yet) nor the fallback's stubs; what is taken from them is typed where it is bound.
_hazmat: Final = _optional("korvix.hazmat")
_hpke: Final = _optional("korvix.hpke")
_xwing: Final = _optional("korvix.xwing")


def _engine(module: ModuleType | None, *names: str) -> list[Any] | None:
    """The named functions of one of korvix's modules, or None unless it has all of them."""
    found = [getattr(module, name, None) for name in names]
    return None if module is None or any(f is None for f in found) else found


def _fallback(name: str) -> Any:
    """A module of the cryptography package, imported on first use so that importing
    korvix.age stays cheap."""
    return importlib.import_module(f"cryptography.hazmat.primitives.{name}")


def _invalid_tag() -> type[Exception]:
    invalid: type[Exception] = importlib.import_module("cryptography.exceptions").InvalidTag
    return invalid


_ZERO32: Final = bytes(32)
_XWING_EXPANDED_SIZE: Final = 96  # SHAKE256 output of X-Wing's key expansion: d, z, X25519 secret
_backends: dict[str, str] = {}

# --- HMAC-SHA-256 and HKDF-SHA-256 (RFC 2104, RFC 5869) ---------------------------------------
if (_kdf := _engine(_hazmat, "hkdf_sha256", "hmac_sha256")) is not None:
    _backends["hkdf, hmac"] = "korvix"
    _hazmat_hkdf, _hazmat_hmac = _kdf

    def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes) -> bytes:
        return bytes(_hazmat_hkdf(ikm, salt=salt, info=info, length=32))

    def hmac_sha256(key: bytes, data: bytes) -> bytes:
        return bytes(_hazmat_hmac(key, data))
else:
    _backends["hkdf, hmac"] = "hashlib"

    def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes) -> bytes:
        # RFC 5869 with a 32-byte output: Extract, then one Expand block.
        prk = hmac.digest(salt, ikm, "sha256")  # an empty salt is HashLen zeros to HMAC
        return hmac.digest(prk, info + b"\x01", "sha256")

    def hmac_sha256(key: bytes, data: bytes) -> bytes:
        return hmac.digest(key, data, "sha256")

# --- ChaCha20-Poly1305 (RFC 8439) -------------------------------------------------------------
class _FallbackChaCha20Poly1305:
    """cryptography's ChaCha20Poly1305 raising korvix.DecryptionError for a failed tag."""

    __slots__ = ("_aead", "_invalid")

    def __init__(self, key: bytes) -> None:
        self._aead = _fallback("ciphers.aead").ChaCha20Poly1305(key)
        self._invalid = _invalid_tag()

    def encrypt(self, nonce: bytes, data: bytes, associated_data: bytes | None, /) -> bytes:
        return bytes(self._aead.encrypt(nonce, data, associated_data))

    def decrypt(self, nonce: bytes, data: bytes, associated_data: bytes | None, /) -> bytes:
        try:
            return bytes(self._aead.decrypt(nonce, data, associated_data))
        except self._invalid:
            raise DecryptionError("ChaCha20-Poly1305 authentication failed") from None


if (_aead := _engine(_hazmat, "ChaCha20Poly1305")) is not None:
    _backends["chacha20poly1305"] = "korvix"
    ChaCha20Poly1305: _AeadFactory = _aead[0]
else:
    _backends["chacha20poly1305"] = "cryptography"
    ChaCha20Poly1305 = _FallbackChaCha20Poly1305

# --- X25519 (RFC 7748) --------------------------------------------------------------------------
if (_dh := _engine(_hazmat, "x25519", "x25519_public_key")) is not None:
    _backends["x25519"] = "korvix"
    _hazmat_x25519, _hazmat_public_key = _dh

    def x25519_public_key(secret: bytes) -> bytes:
        return bytes(_hazmat_public_key(secret))

    def x25519(secret: bytes, peer: bytes) -> bytes:
        # Lengths are checked by the caller, so the engine's only refusal is the zero secret.
        try:
            return bytes(_hazmat_x25519(secret, peer))
        except KorvixError as exc:
            raise LowOrderPointError("the X25519 shared secret is all zero") from exc
else:
    _backends["x25519"] = "cryptography"

    def x25519_public_key(secret: bytes) -> bytes:
        private = _fallback("asymmetric.x25519").X25519PrivateKey.from_private_bytes(secret)
        return bytes(private.public_key().public_bytes_raw())

    def x25519(secret: bytes, peer: bytes) -> bytes:
        keys = _fallback("asymmetric.x25519")
        private = keys.X25519PrivateKey.from_private_bytes(secret)
        try:
            shared = bytes(private.exchange(keys.X25519PublicKey.from_public_bytes(peer)))
        except ValueError as exc:  # its refusal of the all-zero result
            raise LowOrderPointError("the X25519 shared secret is all zero") from exc
        if hmac.compare_digest(shared, _ZERO32):
            raise LowOrderPointError("the X25519 shared secret is all zero")
        return shared

# --- HPKE with MLKEM768-X25519 (RFC 9180, draft-ietf-hpke-pq) ---------------------------------
if (_hpke_names := _engine(_hpke, "Suite", "KEM", "KDF", "AEAD")) is not None and (
        _xwing_names := _engine(_xwing, "public_key_from_secret_key")) is not None:
    _backends["hpke"] = "korvix"
    _Suite, _KEM, _KDF, _AEAD = _hpke_names
    _suite: Any = _Suite(_KEM.MLKEM768_X25519, _KDF.HKDF_SHA256, _AEAD.CHACHA20_POLY1305)
    _xwing_public_key = _xwing_names[0]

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
    _backends["hpke"] = "cryptography"

    def _fallback_suite() -> Any:
        pq = _fallback("hpke")
        return pq.Suite(pq.KEM.MLKEM768_X25519, pq.KDF.HKDF_SHA256, pq.AEAD.CHACHA20_POLY1305)

    def _expand(seed: bytes) -> tuple[bytes, bytes]:
        """X-Wing's expandDecapsulationKey: SHAKE256(seed, 96) = ML-KEM d || z, X25519 secret."""
        expanded = hashlib.shake_256(seed).digest(_XWING_EXPANDED_SIZE)
        return expanded[:64], expanded[64:]

    def hybrid_public_key(seed: bytes) -> bytes:
        mlkem_seed, x25519_secret = _expand(seed)
        mlkem_key = _fallback("asymmetric.mlkem").MLKEM768PrivateKey.from_seed_bytes(mlkem_seed)
        return bytes(mlkem_key.public_key().public_bytes_raw()) + x25519_public_key(x25519_secret)

    def _hpke_seal(public_key: bytes, plaintext: bytes, info: bytes) -> bytes:
        mlkem, classical = _fallback("asymmetric.mlkem"), _fallback("asymmetric.x25519")
        key = _fallback("hpke").MLKEM768X25519PublicKey(
            mlkem.MLKEM768PublicKey.from_public_bytes(public_key[:_MLKEM768_EK_SIZE]),
            classical.X25519PublicKey.from_public_bytes(public_key[_MLKEM768_EK_SIZE:]))
        return bytes(_fallback_suite().encrypt(plaintext, key, info))

    def _hpke_open(enc_and_ciphertext: bytes, seed: bytes, info: bytes) -> bytes:
        mlkem, classical = _fallback("asymmetric.mlkem"), _fallback("asymmetric.x25519")
        mlkem_seed, x25519_secret = _expand(seed)
        key = _fallback("hpke").MLKEM768X25519PrivateKey(
            mlkem.MLKEM768PrivateKey.from_seed_bytes(mlkem_seed),
            classical.X25519PrivateKey.from_private_bytes(x25519_secret))
        try:
            return bytes(_fallback_suite().decrypt(enc_and_ciphertext, key, info))
        except _invalid_tag():
            raise DecryptionError("the hybrid stanza does not open") from None

BACKENDS: Final = dict(_backends)
"""Which implementation serves each primitive: ``"korvix"`` (its engine), ``"hashlib"`` (the
standard library) or ``"cryptography"`` (the development fallback, used only where this build
of korvix lacks the primitive)."""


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
