"""Classical primitives of korvix: the second native module.

SHA-256 based HMAC and HKDF, X25519, and the AEADs. `korvix.hazmat` is the
public face of these names; programs should import them from there.

Byte arguments accept any bytes-like object (bytes, bytearray, memoryview of
contiguous memory). Errors are the classes of `korvix` (KorvixError and its
subclasses).
"""

from typing import Self, SupportsIndex, final

from typing_extensions import Buffer

__all__ = [
    "AESGCM",
    "ChaCha20Poly1305",
    "HPKEContext",
    "hkdf_sha256",
    "hkdf_sha512",
    "hmac_sha256",
    "hmac_sha512",
    "hpke_decrypt",
    "hpke_derive_key_pair",
    "hpke_encrypt",
    "hpke_generate_key_pair",
    "hpke_setup_recipient",
    "hpke_setup_sender",
    "transit_decrypt_into",
    "transit_encrypt_into",
    "x25519",
    "x25519_generate_private_key",
    "x25519_public_key",
    "xwing_decapsulate",
    "xwing_encapsulate",
    "xwing_generate_keypair",
    "xwing_public_key",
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

def hmac_sha512(key: Buffer, data: Buffer) -> bytes:
    """HMAC-SHA-512 (RFC 2104) of `data` under `key`: 64 bytes."""

def hkdf_sha512(
    ikm: Buffer, *, salt: Buffer = b"", info: Buffer = b"", length: SupportsIndex = 64
) -> bytes:
    """HKDF-SHA-512 (RFC 5869): `length` bytes (0 to 16320) from `ikm`, `salt` and `info`.

    An empty salt stands for 64 zero bytes. A length out of range raises
    `korvix.InvalidParameterError`.
    """

def x25519(private_key: Buffer, peer_public_key: Buffer) -> bytes:
    """X25519 (RFC 7748): the 32-byte shared secret of `private_key` and `peer_public_key`.

    Both are 32 bytes (else `korvix.InvalidParameterError`). The private key
    is clamped; the public key's top bit is ignored and a value from p to
    2^255 - 1 is taken modulo p. A low-order public key, whose result is all
    zero, raises `korvix.InvalidParameterError`.
    """

def x25519_public_key(private_key: Buffer) -> bytes:
    """The 32-byte X25519 public key of a 32-byte private key: X25519(private_key, 9)."""

def x25519_generate_private_key() -> bytes:
    """A new X25519 private key: 32 bytes from the operating system's generator."""

@final
class AESGCM:
    """AES-GCM (NIST SP 800-38D) under a 16-byte (AES-128) or 32-byte (AES-256) key.

    The key schedule lives in native memory and is wiped when the object goes
    away. A key of another length raises `korvix.InvalidParameterError`.
    """

    def __new__(cls, key: Buffer) -> Self: ...
    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """Ciphertext || 16-byte tag. The nonce is 12 bytes (else `korvix.InvalidParameterError`)
        and must never repeat under one key."""
    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """The plaintext of ciphertext || tag; `korvix.DecryptionError` if the tag does not match
        (or `data` is shorter than a tag)."""
    def encrypt_into(
        self, nonce: Buffer, data: Buffer, associated_data: Buffer | None, buf: Buffer
    ) -> int:
        """Ciphertext || tag written into `buf`, a writable buffer of exactly len(data) + 16
        bytes (else `korvix.InvalidParameterError`); returns that length. `buf` may be the
        memory of `data` itself (in place) but may not otherwise overlap it or the associated
        data."""
    def decrypt_into(
        self, nonce: Buffer, data: Buffer, associated_data: Buffer | None, buf: Buffer
    ) -> int:
        """The plaintext of ciphertext || tag written into `buf`, a writable buffer of exactly
        len(data) - 16 bytes; returns that length. On `korvix.DecryptionError` `buf` holds
        only zeros."""

@final
class ChaCha20Poly1305:
    """ChaCha20-Poly1305 (RFC 8439) under a 32-byte key.

    The key lives in native memory and is wiped when the object goes away. A
    key of another length raises `korvix.InvalidParameterError`.
    """

    def __new__(cls, key: Buffer) -> Self: ...
    def encrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """Ciphertext || 16-byte tag. The nonce is 12 bytes (else `korvix.InvalidParameterError`)
        and must never repeat under one key."""
    def decrypt(self, nonce: Buffer, data: Buffer, associated_data: Buffer | None = None) -> bytes:
        """The plaintext of ciphertext || tag; `korvix.DecryptionError` if the tag does not match
        (or `data` is shorter than a tag)."""
    def encrypt_into(
        self, nonce: Buffer, data: Buffer, associated_data: Buffer | None, buf: Buffer
    ) -> int:
        """Ciphertext || tag written into `buf`, a writable buffer of exactly len(data) + 16
        bytes (else `korvix.InvalidParameterError`); returns that length. `buf` may be the
        memory of `data` itself (in place) but may not otherwise overlap it or the associated
        data."""
    def decrypt_into(
        self, nonce: Buffer, data: Buffer, associated_data: Buffer | None, buf: Buffer
    ) -> int:
        """The plaintext of ciphertext || tag written into `buf`, a writable buffer of exactly
        len(data) - 16 bytes; returns that length. On `korvix.DecryptionError` `buf` holds
        only zeros."""

# The entry points of korvix.transit (which checks the level and sizes the buffers).

def transit_encrypt_into(
    recipient_public_key: Buffer, plaintext: Buffer, buf: Buffer, level: SupportsIndex
) -> int:
    """The Transit Package of `plaintext` written into `buf`; returns its size. `level` is 512,
    768 or 1024."""

def transit_decrypt_into(
    encrypted_package: Buffer, secret_key: Buffer, buf: Buffer, level: SupportsIndex
) -> int:
    """The plaintext of a Transit Package written into `buf`; returns its size."""

# The entry points of korvix.xwing and korvix.hpke (positional only; programs use those modules).

def xwing_generate_keypair() -> tuple[bytes, bytes]:
    """X-Wing GenerateKeyPair: (32-byte seed, 1216-byte public key)."""

def xwing_public_key(secret_key: Buffer, /) -> bytes:
    """The X-Wing public key of a 32-byte seed."""

def xwing_encapsulate(public_key: Buffer, eseed: Buffer | None, /) -> tuple[bytes, bytes]:
    """X-Wing Encapsulate (eseed None) or EncapsulateDerand: (ciphertext, shared secret)."""

def xwing_decapsulate(ciphertext: Buffer, secret_key: Buffer, /) -> bytes:
    """X-Wing Decapsulate: the 32-byte shared secret."""

@final
class HPKEContext:
    """An HPKE context (RFC 9180 section 5.2) of one role; made by the setup calls."""

    def seal(self, plaintext: Buffer, aad: Buffer, /) -> bytes:
        """ContextS.Seal."""
    def open(self, ciphertext: Buffer, aad: Buffer, /) -> bytes:
        """ContextR.Open."""
    def export(self, exporter_context: Buffer, length: SupportsIndex, /) -> bytes:
        """Context.Export."""
    def set_sequence_for_testing(self, hi: SupportsIndex, lo: SupportsIndex, /) -> None:
        """Tests only: the sequence number becomes hi * 2**64 + lo."""

def hpke_generate_key_pair(kem: int, /) -> tuple[bytes, bytes]:
    """GenerateKeyPair of the KEM with this id: (private key, public key)."""

def hpke_derive_key_pair(kem: int, ikm: Buffer, /) -> tuple[bytes, bytes]:
    """DeriveKeyPair of the KEM with this id: (private key, public key)."""

def hpke_encrypt(
    kem: int, kdf: int, aead: int, plaintext: Buffer, public_key: Buffer, info: Buffer, aad: Buffer,
    ephemeral: Buffer | None, /,
) -> bytes:
    """Single-shot base-mode encryption: enc || ciphertext."""

def hpke_decrypt(
    kem: int, kdf: int, aead: int, ciphertext: Buffer, private_key: Buffer, info: Buffer, aad: Buffer, /
) -> bytes:
    """Single-shot base-mode decryption of enc || ciphertext."""

def hpke_setup_sender(
    kem: int, kdf: int, aead: int, public_key: Buffer, info: Buffer, psk: Buffer | None,
    psk_id: Buffer | None, sender_private_key: Buffer | None, ephemeral: Buffer | None, /,
) -> tuple[bytes, HPKEContext]:
    """SetupS in the mode the optional arguments select: (enc, context)."""

def hpke_setup_recipient(
    kem: int, kdf: int, aead: int, enc: Buffer, private_key: Buffer, info: Buffer, psk: Buffer | None,
    psk_id: Buffer | None, sender_public_key: Buffer | None, /,
) -> HPKEContext:
    """SetupR in the mode the optional arguments select."""

# Not stubbed: _stream_sealer_new, _stream_opener_new and their classes _StreamSealer and
# _StreamOpener, private entry points of korvix.files, nor _chunked_seal_key,
# _chunked_open_key, _chunked_raw_key, _chunked_seal_job, _chunked_open_job and their classes
# _ChunkKey and _ChunkJob, those of korvix.chunked; each module types its own by protocol (this
# stub documents exactly the names of __all__).
