"""Classical primitives: X25519, HMAC-SHA-256, HKDF-SHA-256 and AEADs.

These are building blocks for protocols (hybrid KEMs, HPKE, file formats),
computed by korvix's native engine in constant time. They carry no framing
and no misuse resistance of their own: use them only where a protocol says
exactly how.

Byte arguments accept any bytes-like object. Errors are the `korvix`
exception classes: `korvix.InvalidParameterError` for a bad length,
`korvix.DecryptionError` for a failed tag, `korvix.KorvixError` (or a
subclass) otherwise.
"""

from _korvix_native import (
    hkdf_sha256 as hkdf_sha256,
    hmac_sha256 as hmac_sha256,
)

__all__ = [
    "hkdf_sha256",
    "hmac_sha256",
]
