"""Post-quantum public-key encryption: the native core of korvix.

ML-KEM key pairs (FIPS 203), one-shot hybrid encryption into a Transit
Package (ML-KEM + AES-256-GCM), chunked streams and key formats. Every name
here is also available from the `korvix` package, which is where programs
should import it from.

Byte arguments must be `bytes` (subclasses included; `bytearray` and
`memoryview` are refused with TypeError). Where `level` is optional it
defaults to `SecurityLevel.ML_KEM_768`; `None` is not accepted in its place.
"""

from typing import ClassVar, Final, SupportsIndex, final

__all__ = [
    "KorvixError",
    "DecapsulationError",
    "DecryptionError",
    "InvalidParameterError",
    "RngError",
    "KeySerializationError",
    "SecurityLevel",
    "KeyPair",
    "generate_keypair",
    "encapsulate",
    "decapsulate",
    "serialize_public_key",
    "deserialize_public_key",
    "generate_keypair_deterministic",
    "encapsulate_deterministic",
    "encrypt_hybrid",
    "decrypt_hybrid",
    "load_public_key_pem",
    "load_public_key_json",
    "load_secret_key_raw",
    "load_secret_key_pem",
    "StreamEncryptorHandle",
    "StreamDecryptorHandle",
    "stream_encryptor_new",
    "stream_decryptor_from_header",
]

class KorvixError(Exception):
    """Base class of every korvix error.

    Raised itself (not a subclass) when URL-safe Base64 key text does not
    decode: "base64 decode error: invalid base64 URL-safe string".
    """

class DecapsulationError(KorvixError):
    """Structural ML-KEM decapsulation error.

    No current operation raises it: a capsule of the right size always
    decapsulates (implicit rejection), and wrong sizes raise
    `InvalidParameterError`.
    """

class DecryptionError(KorvixError):
    """AES-256-GCM authentication failed.

    Wrong secret key or password, any changed byte of a package, frame or
    blob, frames out of order, or a stream cut before its EOF marker.
    """

class InvalidParameterError(KorvixError):
    """An argument has the wrong size or value, or a handle is used in the wrong state."""

class RngError(KorvixError):
    """The operating system's random generator did not deliver the requested bytes."""

class KeySerializationError(KorvixError):
    """Malformed key text or blob: armour lines, JSON fields, magic bytes, version, truncation."""

@final
class SecurityLevel:
    """ML-KEM parameter set (FIPS 203): ML-KEM-512, ML-KEM-768 or ML-KEM-1024.

    The three members are the only instances and are shared, so `is` works.
    `int(level)` gives 512, 768 or 1024, and a member compares equal to that
    integer. Members are not hashable and have no ordering.
    """

    ML_KEM_512: Final[SecurityLevel]
    """NIST category 1: 800-byte public key, 1632-byte secret key, 768-byte capsule."""
    ML_KEM_768: Final[SecurityLevel]
    """NIST category 3 (the default): 1184-byte public key, 2400-byte secret key, 1088-byte capsule."""
    ML_KEM_1024: Final[SecurityLevel]
    """NIST category 5: 1568-byte public key, 3168-byte secret key, 1568-byte capsule."""
    def __int__(self) -> int:
        """The level's number: 512, 768 or 1024."""
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class KeyPair:
    """An ML-KEM key pair, made by `generate_keypair` and immutable.

    `repr()` shows the level and a fingerprint (the first 8 bytes of the
    SHA3-256 of the public key, in hex), never the secret key.
    """

    @property
    def public_key(self) -> bytes:
        """The encapsulation key: 800, 1184 or 1568 bytes."""
    @property
    def secret_key(self) -> bytes:
        """The decapsulation key: 1632, 2400 or 3168 bytes. Handle with care."""
    @property
    def level(self) -> SecurityLevel:
        """The level the pair was generated for."""
    def public_key_b64(self) -> str:
        """The public key as URL-safe Base64 without padding (RFC 4648 section 5)."""
    def public_key_pem(self) -> str:
        """The public key in a PEM-like armour, `-----BEGIN ML-KEM PUBLIC KEY-----`.

        The body is standard padded Base64 in 64-character lines; the text ends
        with a line break. Read it back with `load_public_key_pem`.
        """
    def public_key_json(self) -> str:
        """The public key as one-line JSON: `{"algorithm":"ML-KEM","level":"ML_KEM_768","public_key":"..."}`.

        The key is URL-safe unpadded Base64. Read it back with
        `load_public_key_json`, which also returns the level.
        """
    def export_secret_key_raw(self, password: bytes) -> bytes:
        """The secret key sealed under a password, as a binary blob.

        Layout: `KXPK` | version 1 | level id | salt (16) | nonce (12) |
        encrypted key | tag (16). The key is derived with a single HKDF pass
        over HMAC-SHA3-256 (RFC 5869): there is no work factor, so a weak
        password falls to a fast guessing attack. Use it only with
        high-entropy passwords.

        Args:
            password: Any bytes, the empty string included.

        Returns:
            A blob of 1682, 2450 or 3218 bytes; fresh salt and nonce each time.

        Raises:
            RngError: The random generator failed.
        """
    def export_secret_key_pem(self, password: bytes) -> str:
        """The blob of `export_secret_key_raw` in a PEM-like armour.

        The armour lines read `-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----`
        and `-----END ENCRYPTED ML-KEM PRIVATE KEY-----`. The same caveat about
        the missing work factor applies.

        Raises:
            RngError: The random generator failed.
        """

def generate_keypair(level: SecurityLevel = ...) -> KeyPair:
    """Generate a fresh ML-KEM key pair (FIPS 203 ML-KEM.KeyGen).

    Args:
        level: Parameter set; defaults to `SecurityLevel.ML_KEM_768`.

    Raises:
        RngError: The random generator failed.
    """

def encapsulate(public_key: bytes, level: SecurityLevel = ...) -> tuple[bytes, bytes]:
    """Make a fresh shared secret for the holder of `public_key` (ML-KEM.Encaps).

    Args:
        public_key: The recipient's encapsulation key for `level`.
        level: Parameter set; defaults to `SecurityLevel.ML_KEM_768`.

    Returns:
        `(capsule, shared_secret)`: the capsule to send (768, 1088 or 1568
        bytes) and the 32-byte shared secret to keep.

    Raises:
        InvalidParameterError: The public key has the wrong length for `level`.
        RngError: The random generator failed.
    """

def decapsulate(capsule: bytes, secret_key: bytes, level: SecurityLevel = ...) -> bytes:
    """Recover the 32-byte shared secret from a capsule (ML-KEM.Decaps).

    A capsule of the right length never raises: one that was not made for
    this key yields a pseudo-random secret that matches nothing (implicit
    rejection, FIPS 203), so a wrong capsule shows up only when the secret
    is used.

    Raises:
        InvalidParameterError: The secret key (checked first) or the capsule
            has the wrong length for `level`.
    """

def serialize_public_key(public_key: bytes) -> str:
    """Encode a public key as URL-safe Base64 without padding.

    The length is not checked; any bytes are encoded.
    """

def deserialize_public_key(b64: str, level: SecurityLevel = ...) -> bytes:
    """Decode a public key from URL-safe Base64.

    Surrounding whitespace and trailing `=` are ignored.

    Raises:
        KorvixError: The text is not URL-safe Base64 (this exact class).
        InvalidParameterError: The decoded key has the wrong length for `level`.
    """

def generate_keypair_deterministic(d: bytes, z: bytes, level: SecurityLevel = ...) -> KeyPair:
    """Generate the key pair determined by the seeds `d` and `z` (ML-KEM.KeyGen_internal).

    For known-answer tests only: keys from chosen seeds are not secret.

    Args:
        d: The 32-byte seed of K-PKE key generation.
        z: The 32-byte implicit-rejection seed stored in the secret key.
        level: Parameter set; defaults to `SecurityLevel.ML_KEM_768`.

    Raises:
        ValueError: `d` or `z` is not 32 bytes long.
    """

def encapsulate_deterministic(
    public_key: bytes, m: bytes, level: SecurityLevel = ...
) -> tuple[bytes, bytes, bytes]:
    """Encapsulate the chosen 32-byte message `m` (ML-KEM.Encaps_internal).

    For known-answer tests only.

    Returns:
        `(capsule, shared_secret, m)`.

    Raises:
        ValueError: `m` is not 32 bytes long (checked first).
        InvalidParameterError: The public key has the wrong length for `level`.
    """

def encrypt_hybrid(recipient_public_key: bytes, plaintext: bytes, level: SecurityLevel = ...) -> bytes:
    """Encrypt `plaintext` for the holder of a key pair, as a Transit Package.

    The package is `capsule | nonce (12) | tag (16) | ciphertext`: an ML-KEM
    capsule whose shared secret is the AES-256-GCM key. It carries no level
    field; the recipient must know it. The whole payload is held in memory;
    for large data use a stream.

    Raises:
        InvalidParameterError: The public key has the wrong length for `level`.
        RngError: The random generator failed.
    """

def decrypt_hybrid(encrypted_package: bytes, secret_key: bytes, level: SecurityLevel = ...) -> bytes:
    """Decrypt a Transit Package made by `encrypt_hybrid`.

    Raises:
        InvalidParameterError: The package is shorter than capsule + 28 bytes,
            or the secret key has the wrong length for `level`.
        DecryptionError: The package was changed or is for another key.
    """

def load_public_key_pem(pem: str, level: SecurityLevel = ...) -> bytes:
    """Read a public key from the armour written by `KeyPair.public_key_pem`.

    Text before the begin line and after the end line is ignored, as is
    whitespace (any line ends) inside the body.

    Raises:
        KeySerializationError: No begin or end line, or the body is not
            standard padded Base64.
        InvalidParameterError: The key has the wrong length for `level`.
    """

def load_public_key_json(json: str) -> tuple[bytes, SecurityLevel]:
    """Read a public key and its level from the JSON of `KeyPair.public_key_json`.

    Raises:
        KeySerializationError: A field is missing or not a string, or the
            algorithm or level is not one this library knows.
        KorvixError: The key text is not URL-safe Base64.
        InvalidParameterError: The key has the wrong length for its level.
    """

def load_secret_key_raw(blob: bytes, password: bytes) -> tuple[bytes, SecurityLevel]:
    """Open a blob from `KeyPair.export_secret_key_raw` with its password.

    Returns:
        `(secret_key, level)`; the level is read from the blob.

    Raises:
        KeySerializationError: Wrong magic or version, or a truncated blob.
        DecryptionError: Wrong password or a changed blob.
    """

def load_secret_key_pem(pem: str, password: bytes) -> tuple[bytes, SecurityLevel]:
    """Open the armour from `KeyPair.export_secret_key_pem` with its password.

    Returns:
        `(secret_key, level)`.

    Raises:
        KeySerializationError: Bad armour or Base64, wrong magic or version,
            or a truncated blob.
        DecryptionError: Wrong password or a changed blob.
    """

@final
class StreamEncryptorHandle:
    """The writing side of a stream, from `stream_encryptor_new`.

    Each `encrypt_chunk` returns one frame; `finalize` returns the EOF marker
    and ends the handle. One thread at a time: a concurrent call on the same
    handle raises RuntimeError.
    """

    def encrypt_chunk(self, plaintext: bytes) -> bytes:
        """Seal the next chunk into a frame: `length (4, big-endian) | ciphertext | tag (16)`.

        Raises:
            InvalidParameterError: The chunk is empty (a zero-length frame is
                the EOF marker) or longer than the chunk size, or the handle is
                finalized.
        """
    def finalize(self) -> bytes:
        """Return the 20-byte EOF marker and finalize the handle.

        Raises:
            InvalidParameterError: The handle was already finalized.
        """
    def chunk_index(self) -> int:
        """Data frames produced so far (0 once finalized)."""
    def chunk_size(self) -> int:
        """The largest chunk this stream accepts (0 once finalized)."""
    def base_nonce(self) -> bytes:
        """The stream's 12 random base-nonce bytes (zeros once finalized)."""

@final
class StreamDecryptorHandle:
    """The reading side of a stream, from `stream_decryptor_from_header`.

    Frames must be given strictly in order: `decrypt_chunk` for each data
    frame, `process_eof` for the zero-length EOF marker, then `finalize`.
    """

    def decrypt_chunk(self, ciphertext: bytes, tag: bytes) -> bytes:
        """Verify and decrypt the next data frame, given its ciphertext and 16-byte tag.

        Raises:
            InvalidParameterError: The tag is not 16 bytes, the ciphertext is
                longer than the chunk size, or the handle is finalized.
            DecryptionError: Wrong tag, a frame out of order, or a frame after
                the EOF marker. The handle is unchanged, so the right frame may
                still follow.
        """
    def process_eof(self, tag: bytes) -> None:
        """Verify the EOF marker, given its 16-byte tag.

        Raises:
            DecryptionError: The tag does not verify at this position, or the
                EOF marker was already seen.
            InvalidParameterError: The tag is not 16 bytes, or the handle is
                finalized.
        """
    def finalize(self) -> None:
        """Finalize the handle, checking that the EOF marker was verified.

        The handle is finalized whatever the outcome.

        Raises:
            DecryptionError: The EOF marker was never verified: the stream was
                cut short.
            InvalidParameterError: The handle was already finalized.
        """
    def chunk_index(self) -> int:
        """Frames verified so far, the EOF marker included (0 once finalized)."""
    def chunk_size(self) -> int:
        """The chunk size read from the header (0 once finalized)."""
    def eof_seen(self) -> bool:
        """Whether the EOF marker has been verified (False once finalized)."""

def stream_encryptor_new(
    recipient_public_key: bytes, chunk_size: SupportsIndex, level: SecurityLevel = ...
) -> tuple[bytes, StreamEncryptorHandle]:
    """Start a stream to the holder of `recipient_public_key`.

    Args:
        recipient_public_key: The recipient's public key for `level`.
        chunk_size: The largest chunk, 1 to 16 MiB (16777216).
        level: Parameter set; defaults to `SecurityLevel.ML_KEM_768`.

    Returns:
        `(header, handle)`: write the header (capsule | base nonce (12) |
        chunk size (4, big-endian)) first, then every frame from the handle.

    Raises:
        InvalidParameterError: The public key has the wrong length, or the
            chunk size is 0 or above 16 MiB.
        OverflowError: `chunk_size` is negative or 2**32 or more.
        RngError: The random generator failed.
    """

def stream_decryptor_from_header(
    header_bytes: bytes, secret_key: bytes, level: SecurityLevel
) -> StreamDecryptorHandle:
    """Open a stream from its header with the recipient's secret key.

    `level` is required: the header does not record it. Bytes after the
    header are ignored. A wrong secret key of the right length is not
    detected here (implicit rejection) but by the first frame.

    Raises:
        InvalidParameterError: The header is too short for `level`, the secret
            key has the wrong length, or the header's chunk size is 0 or above
            16 MiB.
    """
