"""Classical primitives: X25519, HMAC and HKDF on SHA-256 and SHA-512, and AEADs.

These are building blocks for protocols (hybrid KEMs, HPKE, file formats),
computed by korvix's native engine in constant time. They carry no framing
and no misuse resistance of their own: use them only where a protocol says
exactly how.

Byte arguments accept any bytes-like object. Errors are the `korvix`
exception classes: `korvix.InvalidParameterError` for a bad length or a
low-order X25519 public key, `korvix.DecryptionError` for a failed tag,
`korvix.RngError` when the operating system's generator fails.
"""

from _korvix_native import (
    AESGCM as AESGCM,
    ChaCha20Poly1305 as ChaCha20Poly1305,
    hkdf_sha256 as hkdf_sha256,
    hkdf_sha512 as hkdf_sha512,
    hmac_sha256 as hmac_sha256,
    hmac_sha512 as hmac_sha512,
    x25519 as x25519,
    x25519_generate_private_key as x25519_generate_private_key,
    x25519_public_key as x25519_public_key,
)

__all__ = [
    "AESGCM",
    "ChaCha20Poly1305",
    "hkdf_sha256",
    "hkdf_sha512",
    "hmac_sha256",
    "hmac_sha512",
    "x25519",
    "x25519_generate_private_key",
    "x25519_public_key",
]
