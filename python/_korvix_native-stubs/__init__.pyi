"""Classical primitives of korvix: the second native module.

SHA-256 based HMAC and HKDF, X25519, and the AEADs. `korvix.hazmat` is the
public face of these names; programs should import them from there.

Byte arguments accept any bytes-like object (bytes, bytearray, memoryview of
contiguous memory). Errors are the classes of `korvix` (KorvixError and its
subclasses).
"""

from typing import SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "AESGCM",
    "ChaCha20Poly1305",
    "hkdf_sha256",
    "hmac_sha256",
]

def hmac_sha256(key: Buffer, data: Buffer) -> bytes:
    """HMAC-SHA-256 (RFC 2104) of `data` under `key`: 32 bytes."""

def hkdf_sha256(
    ikm: Buffer, *, salt: Buffer = b"", info: Buffer = b"", length: SupportsIndex = 32
) -> bytes:
    """HKDF-SHA-256 (RFC 5869): `length` bytes (0 to 8160) from `ikm`, `salt` and `info`.

    An empty salt stands for 32 zero bytes. A length out of range raises
    `korvix.InvalidParameterError`.
    """

@final
class AESGCM:
    """AES-GCM (NIST SP 800-38D) under a 16-byte (AES-128) or 32-byte (AES-256) key.

    The key schedule lives in native memory and is wiped when the object goes
    away. A key of another length raises `korvix.InvalidParameterError`.
    """

    def __init__(self, key: Buffer) -> None: ...
    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """Ciphertext || 16-byte tag. The nonce is 12 bytes (else `korvix.InvalidParameterError`)
        and must never repeat under one key."""
    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """The plaintext of ciphertext || tag; `korvix.DecryptionError` if the tag does not match
        (or `data` is shorter than a tag)."""

@final
class ChaCha20Poly1305:
    """ChaCha20-Poly1305 (RFC 8439) under a 32-byte key.

    The key lives in native memory and is wiped when the object goes away. A
    key of another length raises `korvix.InvalidParameterError`.
    """

    def __init__(self, key: Buffer) -> None: ...
    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """Ciphertext || 16-byte tag. The nonce is 12 bytes (else `korvix.InvalidParameterError`)
        and must never repeat under one key."""
    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """The plaintext of ciphertext || tag; `korvix.DecryptionError` if the tag does not match
        (or `data` is shorter than a tag)."""
