"""HPKE: hybrid public key encryption (RFC 9180), post-quantum KEMs included.

A `Suite` joins a KEM, a KDF and an AEAD; the names mirror those of
``cryptography.hazmat.primitives.hpke`` where the two overlap.

* KEMs: DHKEM(X25519, HKDF-SHA256) (``KEM.X25519``, RFC 9180), ML-KEM-512,
  -768 and -1024 and MLKEM768-X25519 (X-Wing), as draft-ietf-hpke-pq
  defines them. Keys are raw bytes: X25519 32 and 32; ML-KEM a 64-byte seed
  d || z and the FIPS 203 encapsulation key; MLKEM768-X25519 a 32-byte seed
  and 1216 bytes (the keys of `korvix.xwing`).
* KDFs: HKDF-SHA256 and the one-stage SHAKE128 and SHAKE256 of
  draft-ietf-hpke-pq.
* AEADs: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305, and export-only.

Single shot: `Suite.encrypt` returns ``enc || ciphertext`` and `Suite.decrypt`
reverses it. Contexts (`Suite.setup_sender`, `Suite.setup_recipient`) carry
several messages in order, the PSK and auth modes (auth and auth-PSK only
with ``KEM.X25519``) and the secret exporter. A context's sequence number is
enforced: messages must be opened in the order they were sealed, and a
context refuses to go past 2**96 - 1 messages.

Errors: `korvix.DecryptionError` when a ciphertext fails authentication (or
`decrypt` gets one too short, or an X25519 ``enc`` of low order);
`korvix.InvalidParameterError` for wrong key sizes, a refused public key
(an ML-KEM part that fails FIPS 203's modulus check, or an X25519 key or
part of low order, which would make the X25519 secret all zero), psk
without psk_id (or the reverse), a psk shorter than 32 bytes (RFC 9180
section 5.1.2), an auth key with a KEM other than X25519, a context used
past its limit; `korvix.DecapsulationError` when a recipient context's
``enc`` has the wrong size or is refused; `korvix.RngError` when the
operating system's generator fails. Byte arguments accept any bytes-like
object.
"""

from __future__ import annotations

import enum
from typing import TYPE_CHECKING

from _korvix_core import InvalidParameterError
from _korvix_native import (
    HPKEContext,
    hpke_decrypt,
    hpke_derive_key_pair,
    hpke_encrypt,
    hpke_generate_key_pair,
    hpke_setup_recipient,
    hpke_setup_sender,
)

if TYPE_CHECKING:
    # Type-only: the package has no runtime dependencies.
    from typing_extensions import Buffer

__all__ = ["AEAD", "KDF", "KEM", "RecipientContext", "SenderContext", "Suite"]


class KEM(enum.IntEnum):
    """HPKE KEM identifiers (RFC 9180 section 7.1, draft-ietf-hpke-pq)."""

    X25519 = 0x0020
    MLKEM512 = 0x0040
    MLKEM768 = 0x0041
    MLKEM1024 = 0x0042
    MLKEM768_X25519 = 0x647A


class KDF(enum.IntEnum):
    """HPKE KDF identifiers (RFC 9180 section 7.2, draft-ietf-hpke-pq)."""

    HKDF_SHA256 = 0x0001
    SHAKE128 = 0x0010
    SHAKE256 = 0x0011


class AEAD(enum.IntEnum):
    """HPKE AEAD identifiers (RFC 9180 section 7.3)."""

    AES_128_GCM = 0x0001
    AES_256_GCM = 0x0002
    CHACHA20_POLY1305 = 0x0003
    EXPORT_ONLY = 0xFFFF


def _psk_pair(psk: Buffer | None, psk_id: Buffer | None) -> None:
    if (psk is None) != (psk_id is None):
        raise InvalidParameterError("HPKE: give both psk and psk_id, or neither")
    if psk is not None and psk_id is not None and (len(memoryview(psk)) == 0 or len(memoryview(psk_id)) == 0):
        raise InvalidParameterError("HPKE: psk and psk_id must not be empty")


class _Context:
    __slots__ = ("_native", "_suite")

    def __init__(self, native: HPKEContext, suite: Suite) -> None:
        self._native = native
        self._suite = suite

    def __repr__(self) -> str:
        # The suite only: the keys, nonce and sequence number stay inside.
        return f"<{type(self).__name__} of {self._suite!r}>"

    def export(self, exporter_context: Buffer, length: int) -> bytes:
        """Context.Export (RFC 9180 section 5.3): `length` bytes of secret bound to
        `exporter_context`; at most 8160 with HKDF-SHA256, 65535 with a SHAKE KDF."""
        return self._native.export(exporter_context, length)

    def _set_sequence_for_testing(self, sequence: int) -> None:
        """Tests only: move the sequence number (0 <= sequence < 2**96)."""
        if not 0 <= sequence < 1 << 96:
            raise InvalidParameterError("the sequence number is below 2**96")
        self._native.set_sequence_for_testing(sequence >> 64, sequence & (1 << 64) - 1)


class SenderContext(_Context):
    """The sender's side of an HPKE context: seal messages in order, export secrets."""

    __slots__ = ()

    def seal(self, plaintext: Buffer, aad: Buffer = b"") -> bytes:
        """ContextS.Seal: ciphertext || 16-byte tag of the next message."""
        return self._native.seal(plaintext, aad)


class RecipientContext(_Context):
    """The recipient's side of an HPKE context: open messages in order, export secrets."""

    __slots__ = ()

    def open(self, ciphertext: Buffer, aad: Buffer = b"") -> bytes:
        """ContextR.Open: the plaintext of the next message, or `korvix.DecryptionError`
        (the sequence number then stays, so the right message may still follow)."""
        return self._native.open(ciphertext, aad)


class Suite:
    """An HPKE cipher suite: one KEM, one KDF, one AEAD."""

    __slots__ = ("_aead", "_kdf", "_kem")

    def __init__(self, kem: KEM, kdf: KDF, aead: AEAD) -> None:
        # plain ints for the native calls; checked here, so a bad identifier fails at once
        self._kem, self._kdf, self._aead = int(KEM(kem)), int(KDF(kdf)), int(AEAD(aead))

    # Read-only: a suite shared between threads or contexts never changes under them.
    @property
    def kem(self) -> KEM:
        """The suite's KEM."""
        return KEM(self._kem)

    @property
    def kdf(self) -> KDF:
        """The suite's KDF."""
        return KDF(self._kdf)

    @property
    def aead(self) -> AEAD:
        """The suite's AEAD."""
        return AEAD(self._aead)

    def __repr__(self) -> str:
        names = ", ".join(f"{type(m).__name__}.{m.name}" for m in (self.kem, self.kdf, self.aead))
        return f"Suite({names})"

    def generate_key_pair(self) -> tuple[bytes, bytes]:
        """A new key pair ``(private_key, public_key)`` of the suite's KEM."""
        return hpke_generate_key_pair(self._kem)

    def derive_key_pair(self, ikm: Buffer) -> tuple[bytes, bytes]:
        """DeriveKeyPair: the key pair ``(private_key, public_key)`` derived from `ikm`
        (which should hold at least as many bytes of entropy as the private key)."""
        return hpke_derive_key_pair(self._kem, ikm)

    def encrypt(self, plaintext: Buffer, public_key: Buffer, info: Buffer = b"",
                aad: Buffer = b"") -> bytes:
        """Single-shot base-mode encryption to `public_key`: ``enc || ciphertext``."""
        return hpke_encrypt(self._kem, self._kdf, self._aead, plaintext, public_key, info, aad, None)

    def decrypt(self, ciphertext: Buffer, private_key: Buffer, info: Buffer = b"",
                aad: Buffer = b"") -> bytes:
        """The plaintext of `encrypt`'s output; `korvix.DecryptionError` if it fails."""
        return hpke_decrypt(self._kem, self._kdf, self._aead, ciphertext, private_key, info, aad)

    def setup_sender(self, public_key: Buffer, info: Buffer = b"", *, psk: Buffer | None = None,
                     psk_id: Buffer | None = None,
                     sender_private_key: Buffer | None = None) -> tuple[bytes, SenderContext]:
        """SetupBaseS, SetupPSKS, SetupAuthS or SetupAuthPSKS, as the keywords say:
        ``(enc, context)``."""
        return self._sender(public_key, info, psk, psk_id, sender_private_key, None)

    def setup_recipient(self, enc: Buffer, private_key: Buffer, info: Buffer = b"", *,
                        psk: Buffer | None = None, psk_id: Buffer | None = None,
                        sender_public_key: Buffer | None = None) -> RecipientContext:
        """SetupBaseR, SetupPSKR, SetupAuthR or SetupAuthPSKR, as the keywords say."""
        _psk_pair(psk, psk_id)
        return RecipientContext(hpke_setup_recipient(self._kem, self._kdf, self._aead, enc, private_key,
                                                      info, psk, psk_id, sender_public_key), self)

    def _setup_sender_for_testing(self, public_key: Buffer, ephemeral: Buffer, info: Buffer = b"", *,
                                  psk: Buffer | None = None, psk_id: Buffer | None = None,
                                  sender_private_key: Buffer | None = None,
                                  ) -> tuple[bytes, SenderContext]:
        """Known-answer tests only: `setup_sender` with the KEM's randomness fixed. `ephemeral`
        is ikmE for X25519 (the ephemeral key is DeriveKeyPair(ikmE)), ML-KEM's 32-byte m, or
        X-Wing's 64-byte eseed. A repeated ephemeral input gives away the shared secret."""
        return self._sender(public_key, info, psk, psk_id, sender_private_key, ephemeral)

    def _sender(self, public_key: Buffer, info: Buffer, psk: Buffer | None, psk_id: Buffer | None,
                sender_private_key: Buffer | None,
                ephemeral: Buffer | None) -> tuple[bytes, SenderContext]:
        _psk_pair(psk, psk_id)
        enc, native = hpke_setup_sender(self._kem, self._kdf, self._aead, public_key, info, psk, psk_id,
                                         sender_private_key, ephemeral)
        return enc, SenderContext(native, self)
