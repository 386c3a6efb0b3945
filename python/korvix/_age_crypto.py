"""The primitives korvix.age is built on, named in this one place.

korvix.age needs ChaCha20-Poly1305 (RFC 8439), X25519 (RFC 7748), HKDF-SHA-256 (RFC 5869),
HMAC-SHA-256 (RFC 2104) and HPKE base mode (RFC 9180) with the MLKEM768-X25519 KEM (X-Wing)
from the post-quantum HPKE draft. All come from korvix's engine (``korvix.hazmat``,
``korvix.hpke``, ``korvix.xwing``); this module gives them the narrow contract korvix.age is
written against, so that another backend would be one file:

- ``ChaCha20Poly1305(key).encrypt/decrypt(nonce, data, aad)``: ciphertext || 16-byte tag; a
  failed tag raises korvix.DecryptionError;
- ``age_payload(file_key, nonce)``: the payload's chunks, sealed and opened a run at a time
  (``seal``/``seal_final``, ``open``/``open_final``; see _AgePayload below): ChaCha20-Poly1305
  under HKDF-SHA-256(file_key, nonce, "payload"), the key held in native memory;
- ``age_header_mac_matches(file_key, header, mac)``: the header MAC (HMAC-SHA-256 under the
  file key's "header" key) checked in constant time;
- ``x25519_public_key(secret)``, ``x25519(secret, peer)``: ``LowOrderPointError`` when the shared
  secret is all zero;
- ``hkdf_sha256(ikm, salt, info)`` (32 bytes), ``hmac_sha256(key, data)``;
- ``hybrid_public_key(seed)`` (a seed is 32 random bytes),
  ``hybrid_seal(public_key, plaintext, info) -> (enc, ciphertext)``,
  ``hybrid_x25519_secret(seed)`` (the X25519 half of the expanded secret, computed once per
  identity), ``hybrid_open(enc, ciphertext, seed, x25519_secret, info)``: HPKE
  SealBase/OpenBase with MLKEM768-X25519, HKDF-SHA256 and ChaCha20Poly1305, empty aad; an
  all-zero X25519 share raises ``LowOrderPointError``, anything else that fails to open
  korvix.DecryptionError.
"""

from __future__ import annotations

import _korvix_native
from _korvix_core import DecryptionError, KorvixError

from . import hazmat
from .hazmat import ChaCha20Poly1305 as ChaCha20Poly1305

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Protocol, overload

    from _typeshed import ReadableBuffer, WriteableBuffer

    from . import hpke

    class _AgePayload(Protocol):
        @overload
        def seal(self, data: ReadableBuffer, out: None, /) -> bytes: ...
        @overload
        def seal(self, data: ReadableBuffer, out: WriteableBuffer, /) -> int: ...
        @overload
        def seal_final(self, data: ReadableBuffer, out: None, /) -> bytes: ...
        @overload
        def seal_final(self, data: ReadableBuffer, out: WriteableBuffer, /) -> int: ...
        @overload
        def open(self, data: ReadableBuffer, out: None, /) -> bytes: ...
        @overload
        def open(self, data: ReadableBuffer, out: WriteableBuffer, /) -> int: ...
        @overload
        def open_final(self, data: ReadableBuffer, out: None, /) -> bytes: ...
        @overload
        def open_final(self, data: ReadableBuffer, out: WriteableBuffer, /) -> int: ...

__all__ = [
    "ChaCha20Poly1305",
    "LowOrderPointError",
    "age_header_mac_matches",
    "age_payload",
    "hkdf_sha256",
    "hmac_sha256",
    "hybrid_open",
    "hybrid_public_key",
    "hybrid_seal",
    "hybrid_x25519_secret",
    "x25519",
    "x25519_public_key",
]

HYBRID_PUBLIC_KEY_SIZE = 1216
"""ML-KEM-768 encapsulation key (1184 bytes) || X25519 public key (32 bytes)."""
HYBRID_ENC_SIZE = 1120
"""ML-KEM-768 ciphertext (1088 bytes) || X25519 ephemeral share (32 bytes)."""
_MLKEM768_CT_SIZE = 1088
_XWING_EXPANDED_SIZE = 96  # SHAKE256 output of X-Wing's key expansion: d, z, X25519 secret
_hybrid_suite: hpke.Suite | None = None


def _suite() -> hpke.Suite:
    """HPKE with MLKEM768-X25519, made on first use: only the post-quantum recipients need
    korvix.hpke and korvix.xwing, whose imports would cost every age command's start-up."""
    global _hybrid_suite
    if _hybrid_suite is None:
        from . import hpke

        _hybrid_suite = hpke.Suite(hpke.KEM.MLKEM768_X25519, hpke.KDF.HKDF_SHA256,
                                   hpke.AEAD.CHACHA20_POLY1305)
    return _hybrid_suite


class LowOrderPointError(KorvixError):
    """An X25519 exchange gave the all-zero shared secret: the peer's point has low order."""


def age_header_mac_matches(file_key: bytes, header: bytes, mac: bytes) -> bool:
    """Whether `mac` (32 bytes) is the MAC of `header` under `file_key`, compared in constant
    time by the engine (where hmac.compare_digest would load OpenSSL)."""
    matches: Callable[[bytes, bytes, bytes], bool] = getattr(_korvix_native,
                                                             "_age_header_mac_matches")
    return matches(file_key, header, mac)


def age_payload(file_key: bytes, nonce: bytes) -> _AgePayload:
    """The payload of one age file (c2sp.org/age) under `file_key` and its 16-byte `nonce`.

    ``seal(data, out)`` seals whole 64 KiB chunks, none final; ``seal_final(data, out)`` the
    last run, its last chunk (or the one empty chunk of b"") flagged final. ``open(data, out)``
    opens whole sealed chunks as inner ones up to the first that fails (64 KiB of plaintext
    per chunk opened, maybe none); ``open_final(data, out)`` opens one chunk as the final one
    (DecryptionError if it does not). With `out` None each returns new bytes; given a
    writable buffer at least as large as the result, each writes there and returns the
    length. After a final chunk the object refuses every call. Each call releases the
    interpreter lock for its run; two threads may not use one object at once."""
    new: Callable[[bytes, bytes], _AgePayload] = getattr(_korvix_native, "_age_payload_new")
    return new(file_key, nonce)


def x25519_public_key(secret: bytes) -> bytes:
    return hazmat.x25519_public_key(secret)


def x25519(secret: bytes, peer: bytes) -> bytes:
    # Lengths are checked by the caller, so the engine's only refusal is the zero secret.
    try:
        return hazmat.x25519(secret, peer)
    except KorvixError as exc:
        raise LowOrderPointError("the X25519 shared secret is all zero") from exc


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return hazmat.hkdf_sha256(ikm, salt=salt, info=info, length=32)


def hmac_sha256(key: bytes, data: bytes) -> bytes:
    return hazmat.hmac_sha256(key, data)


def hybrid_public_key(seed: bytes) -> bytes:
    from . import xwing

    return xwing.public_key_from_secret_key(seed)


def hybrid_seal(public_key: bytes, plaintext: bytes, info: bytes) -> tuple[bytes, bytes]:
    """HPKE SealBase to an MLKEM768-X25519 public key: (enc, ciphertext)."""
    sealed = _suite().encrypt(plaintext, public_key, info=info)
    return sealed[:HYBRID_ENC_SIZE], sealed[HYBRID_ENC_SIZE:]


def hybrid_x25519_secret(seed: bytes) -> bytes:
    """The X25519 secret key of an MLKEM768-X25519 seed: the last 32 bytes of its SHAKE256
    expansion (X-Wing's key derivation)."""
    import hashlib  # here, not at import: loading OpenSSL costs the command line's start-up

    return hashlib.shake_256(seed).digest(_XWING_EXPANDED_SIZE)[64:]


def hybrid_open(enc: bytes, ciphertext: bytes, seed: bytes, x25519_secret: bytes,
                info: bytes) -> bytes:
    """HPKE OpenBase with an MLKEM768-X25519 seed, whose hybrid_x25519_secret is given. The
    X25519 half of `enc` is checked first: a share that makes the X25519 secret all zero
    raises LowOrderPointError (age requires the refusal; X-Wing itself would go on)."""
    x25519(x25519_secret, enc[_MLKEM768_CT_SIZE:])
    try:
        return _suite().decrypt(enc + ciphertext, seed, info=info)
    except DecryptionError:
        raise
    except KorvixError as exc:
        raise DecryptionError("the mlkem768x25519 stanza does not open") from exc
