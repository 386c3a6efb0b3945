"""Classical primitives of korvix: the second native module.

SHA-256 based HMAC and HKDF, X25519, and the AEADs. `korvix.hazmat` is the
public face of these names; programs should import them from there.

Byte arguments accept any bytes-like object (bytes, bytearray, memoryview of
contiguous memory). Errors are the classes of `korvix` (KorvixError and its
subclasses).
"""

from typing import SupportsIndex

from typing_extensions import Buffer

__all__ = [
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
