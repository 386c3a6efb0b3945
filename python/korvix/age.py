"""age v1 files (c2sp.org/age): post-quantum and classical recipients, passphrases, armour.

An age file is a text header that wraps a 16-byte file key once per recipient, a header MAC,
and a payload of 64 KiB ChaCha20-Poly1305 chunks. Three recipient types are spoken here:

- ``HybridRecipient`` / ``HybridIdentity`` (``age1pq1…`` / ``AGE-SECRET-KEY-PQ-1…``): HPKE with
  the MLKEM768-X25519 (X-Wing) KEM, post-quantum; the type age generates by default;
- ``X25519Recipient`` / ``X25519Identity`` (``age1…`` / ``AGE-SECRET-KEY-1…``): classical;
- ``ScryptRecipient`` / ``ScryptIdentity``: a passphrase.

Encrypting refuses what age forbids: a post-quantum recipient beside a classical one (the file
would be only as strong as the weaker), and a passphrase beside anything. Reading follows the
format's rules: stanzas no identity recognises are skipped, a malformed stanza addressed to an
identity is refused, a passphrase stanza must stand alone.

    identity = HybridIdentity.generate()
    blob = encrypt_bytes(b"...", [identity.recipient], armor=True)
    assert decrypt_bytes(blob, [identity]) == b"..."

Streams work as in korvix.files, in memory bounded by a few chunks: ``open_encrypt``,
``open_decrypt``, ``encrypt_file``, ``decrypt_file``. A reader releases only verified chunks and
returns ``b""`` only after the final chunk has been verified with nothing after it.

Each refusal raises one class: HeaderError (malformed header or stanza, mixing in the file),
NoIdentityMatchError (IncorrectPassphraseError for a passphrase file), HeaderMacError,
PayloadError, ArmorError when reading; KeyFormatError for recipient and identity text;
RecipientMixError when encrypting; ParameterError for an argument that cannot be used.
"""

# age.py calls its key classes' private hooks (_wrap, _unwrap, their Bech32 parameters) from
# module-level functions.
# pyright: reportPrivateUsage=false

from __future__ import annotations

import binascii
import enum
import functools
import hashlib
import hmac
import io
import os
import re
import struct
from collections.abc import Callable, Iterable
from typing import (TYPE_CHECKING, ClassVar, Final, Generic, NamedTuple, Self, TypeAlias, TypeVar,
                    cast)

from _korvix_core import (DecryptionError, InvalidParameterError, KeySerializationError,
                          KorvixError)

from . import _age_crypto as _crypto
from . import _bech32
from ._chunked_io import (ChunkReader, ChunkWriter, input_size, open_reader, open_writer,
                          read_up_to, write_all, write_chunks)

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

    from ._file_types import BinarySink, BinarySource, PathOrSink, PathOrSource, Progress

__all__ = [
    "CHUNK_SIZE",
    "DEFAULT_SCRYPT_WORK_FACTOR",
    "MAX_HEADER_SIZE",
    "MAX_SCRYPT_WORK_FACTOR",
    "AgeError",
    "ArmorError",
    "DecryptingReader",
    "EncryptingWriter",
    "HeaderError",
    "HeaderMacError",
    "HybridIdentity",
    "HybridRecipient",
    "Identity",
    "IncorrectPassphraseError",
    "KeyFormatError",
    "NoIdentityMatchError",
    "ParameterError",
    "PayloadError",
    "Recipient",
    "RecipientMixError",
    "ScryptIdentity",
    "ScryptRecipient",
    "Sniff",
    "X25519Identity",
    "X25519Recipient",
    "decrypt_bytes",
    "decrypt_file",
    "encrypt_bytes",
    "encrypt_file",
    "looks_like_age",
    "open_decrypt",
    "open_encrypt",
    "parse_identity",
    "parse_identity_file",
    "parse_recipient",
    "parse_recipient_file",
    "sniff",
]

CHUNK_SIZE: Final = 64 << 10
"""Plaintext bytes per payload chunk; only the final chunk may hold fewer."""
MAX_HEADER_SIZE: Final = 1 << 20
"""The longest header read (1 MiB): a bound on memory and on the work an identity does, which
is one public-key operation per stanza of its own type. It holds at most 673 mlkem768x25519
stanzas (1,557 bytes each), 10,699 X25519 stanzas (98 bytes each) or one scrypt stanza."""
DEFAULT_SCRYPT_WORK_FACTOR: Final = 18
"""log2 of scrypt's N when encrypting to a passphrase: 2^18, 256 MiB and about a second."""
MAX_SCRYPT_WORK_FACTOR: Final = 20
"""The largest log2 N accepted in a passphrase stanza: 2^20 needs 1 GiB, the most that
Python's hashlib.scrypt can be given (its memory limit stays below 2 GiB)."""

_VERSION_LINE: Final = b"age-encryption.org/v1\n"
_INTRO: Final = b"age-encryption.org/"
_FILE_KEY_SIZE: Final = 16
_TAG_SIZE: Final = 16
_WRAPPED_KEY_SIZE: Final = _FILE_KEY_SIZE + _TAG_SIZE  # every native stanza body
_ENCRYPTED_CHUNK_SIZE: Final = CHUNK_SIZE + _TAG_SIZE
_PAYLOAD_NONCE_SIZE: Final = 16
_ZERO_NONCE: Final = bytes(12)
_X25519_SIZE: Final = 32
_SCRYPT_SALT_SIZE: Final = 16
# STREAM nonce: an 11-byte big-endian chunk counter (its top 3 bytes stay zero here: 2^64
# chunks are out of reach) and the final-chunk flag.
_chunk_nonce: Final = struct.Struct(">3xQB").pack

_X25519_INFO: Final = b"age-encryption.org/v1/X25519"
_HYBRID_INFO: Final = b"age-encryption.org/mlkem768x25519"
_SCRYPT_LABEL: Final = b"age-encryption.org/v1/scrypt"

_ARMOR_BEGIN: Final = b"-----BEGIN AGE ENCRYPTED FILE-----"
_ARMOR_END: Final = b"-----END AGE ENCRYPTED FILE-----"
_ARMOR_COLUMNS: Final = 64
_ARMOR_RAW_PER_LINE: Final = _ARMOR_COLUMNS // 4 * 3
_WHITESPACE: Final = b" \t\r\n"

_ARG_LINE: Final = re.compile(rb"-> ([\x21-\x7e]+(?: [\x21-\x7e]+)*)\n")
_BODY_LINE: Final = re.compile(rb"[A-Za-z0-9+/]{0,64}\n")
_MAC_LINE: Final = re.compile(rb"--- ([A-Za-z0-9+/]{43})\n")
_WORK_FACTOR: Final = re.compile(r"[1-9][0-9]*")


class AgeError(KorvixError):
    """Base class of korvix.age's refusals."""


class HeaderError(AgeError):
    """The header is malformed, or breaks a rule of the format (a stanza addressed to one of
    the identities with the wrong arguments or body, a passphrase stanza beside others, an
    unsupported version, a low-order X25519 share)."""


class NoIdentityMatchError(AgeError):
    """The header is well formed but none of the identities unwraps any of its stanzas."""


class IncorrectPassphraseError(NoIdentityMatchError):
    """The file is encrypted to a passphrase, and none of the passphrases given opens it."""


class HeaderMacError(AgeError):
    """A stanza gave the file key, but the header's MAC does not match: the header was changed."""


class PayloadError(AgeError):
    """The payload fails: a chunk does not authenticate, the data is cut short, or bytes
    follow the final chunk. What was read before the failure was authentic."""


class ArmorError(AgeError):
    """The ASCII armour is not the strict PEM form age writes."""


class KeyFormatError(AgeError, ValueError):
    """A recipient, identity or key file is not well formed."""


class RecipientMixError(AgeError, ValueError):
    """The recipients may not share a file: a post-quantum recipient with a classical one, or
    a passphrase with any other recipient."""


class ParameterError(AgeError, InvalidParameterError, ValueError):
    """An argument korvix.age cannot use: an empty passphrase, a scrypt work factor out of
    range, no recipient to encrypt to. A korvix.InvalidParameterError (and a ValueError)."""


# ---------------------------------------------------------------------------------------------
# Encodings


def _b64encode(data: bytes) -> bytes:
    """Unpadded standard base64."""
    return binascii.b2a_base64(data, newline=False).rstrip(b"=")


def _b64decode(text: bytes) -> bytes:
    """Canonical unpadded base64; ValueError otherwise (alphabet, padding, trailing bits)."""
    if len(text) % 4 == 1:
        raise ValueError("impossible base64 length")
    try:
        data = binascii.a2b_base64(text + b"=" * (-len(text) % 4), strict_mode=True)
    except binascii.Error as exc:
        raise ValueError(str(exc)) from None
    if _b64encode(data) != text:
        raise ValueError("non-canonical base64")
    return data


class _Stanza(NamedTuple):
    args: tuple[str, ...]
    body: bytes

    def encode(self) -> bytes:
        text = _b64encode(self.body)
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        if len(text) % 64 == 0:
            lines.append(b"")  # the body always ends with a line shorter than 64 columns
        return b"-> " + " ".join(self.args).encode() + b"\n" + b"\n".join(lines) + b"\n"


def _check_arguments(stanza: _Stanza, count: int) -> None:
    if len(stanza.args) != count:
        raise HeaderError(f"a {stanza.args[0]} stanza has {len(stanza.args) - 1} arguments,"
                          f" not {count - 1}")
    if len(stanza.body) != _WRAPPED_KEY_SIZE:
        raise HeaderError(f"a {stanza.args[0]} stanza body is {len(stanza.body)} bytes, not"
                          f" {_WRAPPED_KEY_SIZE} (a 16-byte file key and its tag)")


def _argument(stanza: _Stanza, index: int, size: int, what: str) -> bytes:
    try:
        value = _b64decode(stanza.args[index].encode())
    except ValueError:
        raise HeaderError(f"the {what} of a {stanza.args[0]} stanza is not canonical base64")
    if len(value) != size:
        raise HeaderError(f"the {what} of a {stanza.args[0]} stanza is {len(value)} bytes,"
                          f" not {size}")
    return value


def _wrap_file_key(wrap_key: bytes, file_key: bytes) -> bytes:
    return _crypto.ChaCha20Poly1305(wrap_key).encrypt(_ZERO_NONCE, file_key, None)


def _unwrap_file_key(wrap_key: bytes, body: bytes) -> bytes | None:
    try:
        return _crypto.ChaCha20Poly1305(wrap_key).decrypt(_ZERO_NONCE, body, None)
    except DecryptionError:
        return None


def _key_bytes(key: object, size: int, what: str) -> bytes:
    if not isinstance(key, bytes):
        raise TypeError(f"the {what} must be bytes, not {type(key).__name__}")
    if len(key) != size:
        raise KeyFormatError(f"the {what} is {len(key)} bytes, not {size}")
    return key


def _decode_key(text: str, hrp: str, size: int, upper: bool, what: str) -> bytes:
    """Bech32 as age writes it: recipients lowercase, identities uppercase (the checksum is
    over the lowercase form either way)."""
    if upper:
        if text != text.upper():
            raise KeyFormatError(f"malformed age {what}: Bech32 text must be upper case")
        text = text.lower()
    try:
        return _bech32.decode(hrp, text, size)
    except KeySerializationError as exc:
        raise KeyFormatError(f"malformed age {what}: {exc}") from None


# ---------------------------------------------------------------------------------------------
# Recipients and identities


_R = TypeVar("_R", "X25519Recipient", "HybridRecipient")


class _KeyRecipient:
    """A recipient that is a public key with a Bech32 form."""

    __slots__ = ("_public_key",)
    _HRP: ClassVar[str]
    _SIZE: ClassVar[int]
    _WHAT: ClassVar[str]

    def __init__(self, public_key: bytes) -> None:
        self._public_key = _key_bytes(public_key, self._SIZE, self._WHAT)

    @property
    def public_key(self) -> bytes:
        """The public key's bytes."""
        return self._public_key

    def __str__(self) -> str:
        return _bech32.encode(self._HRP, self._public_key)

    def __repr__(self) -> str:
        text = str(self)
        return f"{type(self).__name__}({text if len(text) < 80 else text[:40] + '…'!r})"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, _KeyRecipient) and type(other) is type(self)
                and other._public_key == self._public_key)

    def __hash__(self) -> int:
        return hash((type(self), self._public_key))


class _KeyIdentity(Generic[_R]):
    """An identity that is a 32-byte secret with a Bech32 form (uppercase, as age writes it)."""

    __slots__ = ("_secret", "_recipient")
    _HRP: ClassVar[str]
    _WHAT: ClassVar[str]
    _STANZA_TYPE: ClassVar[str]  # the only stanzas its _unwrap is given
    _SECRET_SIZE: Final = 32

    def __init__(self, secret_key: bytes) -> None:
        self._secret = _key_bytes(secret_key, self._SECRET_SIZE, self._WHAT)
        self._recipient: _R = self._public(self._secret)

    def _public(self, secret_key: bytes) -> _R:
        raise NotImplementedError

    @classmethod
    def generate(cls) -> Self:
        """A new random identity."""
        return cls(os.urandom(cls._SECRET_SIZE))

    @property
    def secret_key(self) -> bytes:
        """The 32-byte secret key."""
        return self._secret

    @property
    def recipient(self) -> _R:
        """The recipient that files for this identity are encrypted to."""
        return self._recipient

    def to_string(self) -> str:
        """The identity as age writes it (``AGE-SECRET-KEY-…``): a secret."""
        return _bech32.encode(self._HRP, self._secret).upper()

    def __repr__(self) -> str:
        return f"{type(self).__name__}(recipient={self._recipient!r})"


class X25519Recipient(_KeyRecipient):
    """A classical age recipient, ``age1…``: an X25519 public key (RFC 7748)."""

    __slots__ = ()
    _HRP = "age"
    _SIZE = _X25519_SIZE
    _WHAT = "X25519 public key"

    def _wrap(self, file_key: bytes) -> _Stanza:
        ephemeral = os.urandom(_X25519_SIZE)
        share = _crypto.x25519_public_key(ephemeral)
        try:
            shared = _crypto.x25519(ephemeral, self._public_key)
        except _crypto.LowOrderPointError:
            raise KeyFormatError("the X25519 recipient is a low-order point") from None
        wrap_key = _crypto.hkdf_sha256(shared, share + self._public_key, _X25519_INFO)
        return _Stanza(("X25519", _b64encode(share).decode()), _wrap_file_key(wrap_key, file_key))


class X25519Identity(_KeyIdentity[X25519Recipient]):
    """A classical age identity, ``AGE-SECRET-KEY-1…``: a 32-byte X25519 secret key."""

    __slots__ = ()
    _HRP = "age-secret-key-"
    _WHAT = "X25519 secret key"
    _STANZA_TYPE = "X25519"

    def _public(self, secret_key: bytes) -> X25519Recipient:
        return X25519Recipient(_crypto.x25519_public_key(secret_key))

    def _unwrap(self, stanza: _Stanza) -> bytes | None:
        """The file key from an X25519 stanza, or None when it is not addressed to us."""
        _check_arguments(stanza, 2)
        share = _argument(stanza, 1, _X25519_SIZE, "share")
        try:
            shared = _crypto.x25519(self._secret, share)
        except _crypto.LowOrderPointError:
            raise HeaderError("an X25519 stanza's share is a low-order point") from None
        public = self._recipient.public_key
        return _unwrap_file_key(_crypto.hkdf_sha256(shared, share + public, _X25519_INFO),
                                stanza.body)


class HybridRecipient(_KeyRecipient):
    """A post-quantum age recipient, ``age1pq1…``: an MLKEM768-X25519 (X-Wing) public key,
    1216 bytes (ML-KEM-768 encapsulation key, then X25519 public key)."""

    __slots__ = ()
    _HRP = "age1pq"
    _SIZE = _crypto.HYBRID_PUBLIC_KEY_SIZE
    _WHAT = "MLKEM768-X25519 public key"

    def _wrap(self, file_key: bytes) -> _Stanza:
        try:
            enc, sealed = _crypto.hybrid_seal(self._public_key, file_key, _HYBRID_INFO)
        except (KorvixError, ValueError) as exc:
            raise KeyFormatError("the MLKEM768-X25519 recipient is not a valid key") from exc
        return _Stanza(("mlkem768x25519", _b64encode(enc).decode()), sealed)


class HybridIdentity(_KeyIdentity[HybridRecipient]):
    """A post-quantum age identity, ``AGE-SECRET-KEY-PQ-1…``: a 32-byte MLKEM768-X25519 (X-Wing)
    secret seed."""

    __slots__ = ("_x25519_secret",)
    _HRP = "age-secret-key-pq-"
    _WHAT = "MLKEM768-X25519 secret seed"
    _STANZA_TYPE = "mlkem768x25519"

    def __init__(self, secret_key: bytes) -> None:
        super().__init__(secret_key)
        self._x25519_secret = _crypto.hybrid_x25519_secret(self._secret)  # once, not per stanza

    def _public(self, secret_key: bytes) -> HybridRecipient:
        return HybridRecipient(_crypto.hybrid_public_key(secret_key))

    def _unwrap(self, stanza: _Stanza) -> bytes | None:
        """The file key from an mlkem768x25519 stanza, or None when it is not addressed to us."""
        _check_arguments(stanza, 2)
        enc = _argument(stanza, 1, _crypto.HYBRID_ENC_SIZE, "enc")
        try:
            return _crypto.hybrid_open(enc, stanza.body, self._secret, self._x25519_secret,
                                       _HYBRID_INFO)
        except _crypto.LowOrderPointError:
            raise HeaderError("the X25519 part of a mlkem768x25519 stanza's enc is a low-order"
                              " point") from None
        except DecryptionError:
            return None


def _passphrase_bytes(passphrase: object) -> bytes:
    if isinstance(passphrase, str):
        passphrase = passphrase.encode()
    if not isinstance(passphrase, bytes):
        raise TypeError(f"a passphrase is str or bytes, not {type(passphrase).__name__}")
    if not passphrase:
        raise ParameterError("the passphrase is empty")
    return passphrase


def _check_work_factor(value: int, what: str) -> int:
    if not 1 <= value <= MAX_SCRYPT_WORK_FACTOR:
        raise ParameterError(f"{what} must be 1 to {MAX_SCRYPT_WORK_FACTOR}, not {value}")
    return value


def _scrypt(passphrase: bytes, salt: bytes, work_factor: int) -> bytes:
    """RFC 7914 scrypt with N = 2^work_factor, r = 8, p = 1, 32 bytes, age's salt label."""
    n, r = 1 << work_factor, 8
    memory = 128 * r * (n + 2) + 128 * r + (1 << 16)  # V, B and OpenSSL's slack
    return hashlib.scrypt(passphrase, salt=_SCRYPT_LABEL + salt, n=n, r=r, p=1, dklen=32,
                          maxmem=memory)


class ScryptRecipient:
    """A passphrase as a recipient: the file key wrapped under scrypt (RFC 7914). It must be
    the file's only recipient. `work_factor` is log2 of scrypt's N."""

    __slots__ = ("_passphrase", "_work_factor")

    def __init__(self, passphrase: str | bytes, *,
                 work_factor: int = DEFAULT_SCRYPT_WORK_FACTOR) -> None:
        self._passphrase = _passphrase_bytes(passphrase)
        self._work_factor = _check_work_factor(work_factor, "work_factor")

    @property
    def work_factor(self) -> int:
        """log2 of scrypt's N for the stanza written."""
        return self._work_factor

    def __repr__(self) -> str:
        return f"ScryptRecipient(work_factor={self._work_factor})"

    def _wrap(self, file_key: bytes) -> _Stanza:
        salt = os.urandom(_SCRYPT_SALT_SIZE)
        wrap_key = _scrypt(self._passphrase, salt, self._work_factor)
        return _Stanza(("scrypt", _b64encode(salt).decode(), str(self._work_factor)),
                       _wrap_file_key(wrap_key, file_key))


class ScryptIdentity:
    """A passphrase as an identity. Stanzas asking for a work factor above `max_work_factor`
    are refused (HeaderError) before any work: a header cannot make the reader spend more."""

    __slots__ = ("_passphrase", "_max_work_factor")
    _STANZA_TYPE: ClassVar[str] = "scrypt"

    def __init__(self, passphrase: str | bytes, *,
                 max_work_factor: int = MAX_SCRYPT_WORK_FACTOR) -> None:
        self._passphrase = _passphrase_bytes(passphrase)
        self._max_work_factor = _check_work_factor(max_work_factor, "max_work_factor")

    def __repr__(self) -> str:
        return f"ScryptIdentity(max_work_factor={self._max_work_factor})"

    def _unwrap(self, stanza: _Stanza) -> bytes | None:
        """The file key from the scrypt stanza, or None for another passphrase."""
        _check_arguments(stanza, 3)
        salt = _argument(stanza, 1, _SCRYPT_SALT_SIZE, "salt")
        text = stanza.args[2]
        if not _WORK_FACTOR.fullmatch(text):
            raise HeaderError("a scrypt stanza's work factor is not a plain decimal number")
        if len(text) > 2 or int(text) > self._max_work_factor:
            raise HeaderError(f"a scrypt stanza asks for work factor {text[:20]}, more than the"
                              f" limit {self._max_work_factor}")
        return _unwrap_file_key(_scrypt(self._passphrase, salt, int(text)), stanza.body)


Recipient: TypeAlias = "X25519Recipient | HybridRecipient | ScryptRecipient"
"""Anything a file can be encrypted to."""
Identity: TypeAlias = "X25519Identity | HybridIdentity | ScryptIdentity"
"""Anything that can unwrap a file key."""
_RECIPIENTS: Final = (X25519Recipient, HybridRecipient, ScryptRecipient)
_IDENTITIES: Final = (X25519Identity, HybridIdentity, ScryptIdentity)


def parse_recipient(text: str) -> X25519Recipient | HybridRecipient:
    """An ``age1pq1…`` or ``age1…`` recipient, in lowercase as age writes it."""
    kind: type[X25519Recipient | HybridRecipient]
    if text.lower().startswith("age1pq1"):  # the case itself is checked by the decoding
        kind = HybridRecipient
    elif text.lower().startswith("age1"):
        kind = X25519Recipient
    else:
        raise KeyFormatError("not an age recipient: it does not start with age1")
    return kind(_decode_key(text, kind._HRP, kind._SIZE, False, kind._WHAT))


def parse_identity(text: str) -> X25519Identity | HybridIdentity:
    """An ``AGE-SECRET-KEY-PQ-1…`` or ``AGE-SECRET-KEY-1…`` identity, in uppercase."""
    kind: type[X25519Identity | HybridIdentity]
    if text.upper().startswith("AGE-SECRET-KEY-PQ-1"):  # the case itself is checked by decoding
        kind = HybridIdentity
    elif text.upper().startswith("AGE-SECRET-KEY-1"):
        kind = X25519Identity
    else:
        raise KeyFormatError("not an age identity: it does not start with AGE-SECRET-KEY-")
    return kind(_decode_key(text, kind._HRP, kind._SECRET_SIZE, True, kind._WHAT))


def _key_lines(text: str) -> Iterable[tuple[int, str]]:
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if line and not line.startswith("#"):
            yield number, line


def parse_identity_file(text: str) -> list[X25519Identity | HybridIdentity]:
    """The identities of an identity file: one per line; blank lines and ``#`` comments
    (such as age's ``# public key: …``) are skipped. At least one is required."""
    found: list[X25519Identity | HybridIdentity] = []
    for number, line in _key_lines(text):
        try:
            found.append(parse_identity(line))
        except KeyFormatError as exc:
            raise KeyFormatError(f"line {number}: {exc}") from None
    if not found:
        raise KeyFormatError("the identity file holds no identity")
    return found


def parse_recipient_file(text: str) -> list[X25519Recipient | HybridRecipient]:
    """The recipients of a recipients file: one per line; blank lines and ``#`` comments are
    skipped. At least one is required."""
    found: list[X25519Recipient | HybridRecipient] = []
    for number, line in _key_lines(text):
        try:
            found.append(parse_recipient(line))
        except KeyFormatError as exc:
            raise KeyFormatError(f"line {number}: {exc}") from None
    if not found:
        raise KeyFormatError("the recipients file holds no recipient")
    return found


def _listed(value: object, kinds: tuple[type[object], ...]) -> list[object]:
    """[value] when it is one of `kinds`, else the items of the iterable `value`."""
    return [value] if isinstance(value, kinds) else list(cast("Iterable[object]", value))


def _recipient_list(recipients: Recipient | Iterable[Recipient]) -> list[Recipient]:
    found: list[Recipient] = []
    for r in _listed(recipients, _RECIPIENTS):
        if not isinstance(r, _RECIPIENTS):
            raise TypeError(f"not an age recipient: {type(r).__name__}")
        found.append(r)
    if not found:
        raise ParameterError("no recipient to encrypt to")
    if any(isinstance(r, ScryptRecipient) for r in found) and len(found) > 1:
        raise RecipientMixError("a passphrase must be a file's only recipient")
    if (any(isinstance(r, HybridRecipient) for r in found)
            and any(isinstance(r, X25519Recipient) for r in found)):
        raise RecipientMixError("a post-quantum recipient may not share a file with a classical"
                                " (X25519) one: the file would be only as strong as the"
                                " classical key")
    return found


def _identity_list(identities: Identity | Iterable[Identity]) -> list[Identity]:
    found: list[Identity] = []
    for i in _listed(identities, _IDENTITIES):
        if not isinstance(i, _IDENTITIES):
            raise TypeError(f"not an age identity: {type(i).__name__}")
        found.append(i)
    return found  # none at all is allowed: the header is still checked, then matches nothing


# ---------------------------------------------------------------------------------------------
# Header


def _build_header(recipients: list[Recipient]) -> tuple[bytes, bytes]:
    """(file key, header bytes including the MAC line)."""
    file_key = os.urandom(_FILE_KEY_SIZE)
    header = _VERSION_LINE + b"".join(r._wrap(file_key).encode() for r in recipients) + b"---"
    mac = _crypto.hmac_sha256(_crypto.hkdf_sha256(file_key, b"", b"header"), header)
    return file_key, header + b" " + _b64encode(mac) + b"\n"


class _Input:
    """A BinarySource with a small look-ahead buffer: lines for the header, then bytes."""

    __slots__ = ("_src", "_buffer")
    _BLOCK: Final = 4096

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._buffer = b""

    def _more(self) -> bool:
        data = read_up_to(self._src, self._BLOCK)
        self._buffer += data
        return bool(data)

    def peek(self, size: int) -> bytes:
        while len(self._buffer) < size and self._more():
            pass
        return self._buffer[:size]

    def readline(self, limit: int) -> bytes:
        """The next line with its LF; at the end of the input, what is left (maybe b"")."""
        start = 0
        while (end := self._buffer.find(b"\n", start)) < 0:
            start = len(self._buffer)
            if start > limit:
                raise HeaderError(f"the header is longer than {MAX_HEADER_SIZE} bytes")
            if not self._more():
                line, self._buffer = self._buffer, b""
                return line
        if end >= limit:
            raise HeaderError(f"the header is longer than {MAX_HEADER_SIZE} bytes")
        line, self._buffer = self._buffer[:end + 1], self._buffer[end + 1:]
        return line

    def read(self, size: int, /) -> bytes | None:
        if self._buffer:
            data, self._buffer = self._buffer[:size], self._buffer[size:]
            return data
        return self._src.read(size)


def _parse_header(source: _Input) -> tuple[list[_Stanza], bytes, bytes]:
    """(stanzas, the header up to and including ``---``, the MAC) read from `source`."""
    line = source.readline(MAX_HEADER_SIZE)
    if line != _VERSION_LINE:
        if not line:
            raise HeaderError("the input is empty: no age header")
        if line.startswith(_INTRO):
            raise HeaderError("unsupported age format version (this reader knows"
                              " age-encryption.org/v1)")
        raise HeaderError("not an age file: it does not begin with age-encryption.org/v1")
    header = bytearray(line)
    stanzas: list[_Stanza] = []
    while True:
        line = source.readline(MAX_HEADER_SIZE - len(header))
        if line.startswith(b"---"):
            mac = _MAC_LINE.fullmatch(line)
            if mac is None:
                raise HeaderError("malformed MAC line at the end of the header")
            if not stanzas:
                raise HeaderError("the header has no recipient stanza")
            try:
                tag = _b64decode(mac.group(1))
            except ValueError:
                raise HeaderError("the header MAC is not canonical base64") from None
            header += b"---"
            return stanzas, bytes(header), tag
        arguments = _ARG_LINE.fullmatch(line)
        if arguments is None:
            raise HeaderError("malformed header line: expected a stanza (->) or the MAC (---)"
                              if line else "the header is cut short: no MAC line")
        header += line
        body = _read_stanza_body(source, header)
        stanzas.append(_Stanza(tuple(arguments.group(1).decode().split(" ")), body))


def _read_stanza_body(source: _Input, header: bytearray) -> bytes:
    """A stanza's body: base64 lines of 64 columns ended by a shorter one (maybe empty),
    appended to `header` as read."""
    lines: list[bytes] = []
    while True:
        line = source.readline(MAX_HEADER_SIZE - len(header))
        if _BODY_LINE.fullmatch(line) is None:
            raise HeaderError("malformed stanza body line (base64 in lines of 64 columns,"
                              " ending with a shorter one)")
        header += line
        lines.append(line[:-1])
        if len(line) <= 64:  # fewer than 64 columns: the last line
            break
    try:
        return _b64decode(b"".join(lines))
    except ValueError:
        raise HeaderError("a stanza body is not canonical base64") from None


def _find_file_key(stanzas: list[_Stanza], identities: list[Identity]) -> bytes:
    """The file key from the first stanza an identity unwraps.

    Each identity is given only the stanzas of its own type, each once: stanzas of other
    types cost it nothing, and the work per stanza is one public-key operation (an X25519
    scalar multiplication, an MLKEM768-X25519 decapsulation, or the single scrypt). The
    header cap bounds how many stanzas of one type there can be (see MAX_HEADER_SIZE)."""
    if len(stanzas) > 1 and any(s.args[0] == "scrypt" for s in stanzas):
        raise HeaderError("a scrypt (passphrase) stanza must be the header's only stanza")
    by_type: dict[str, list[_Stanza]] = {}
    for stanza in stanzas:
        by_type.setdefault(stanza.args[0], []).append(stanza)
    for identity in identities:
        for stanza in by_type.get(identity._STANZA_TYPE, ()):
            file_key = identity._unwrap(stanza)
            if file_key is not None:
                return file_key
    if "scrypt" not in by_type:
        raise NoIdentityMatchError("none of the identities can unwrap this file's key: it was"
                                   " encrypted to other recipients")
    if any(isinstance(identity, ScryptIdentity) for identity in identities):
        raise IncorrectPassphraseError("incorrect passphrase")
    raise NoIdentityMatchError("the file is encrypted to a passphrase, and none was given")


# ---------------------------------------------------------------------------------------------
# ASCII armour: strict PEM (RFC 7468), label AGE ENCRYPTED FILE, 64 columns, LF or CRLF.


class _ArmorWriter:
    """A BinarySink that writes its data armoured to `dst`; ``finish()`` writes the end."""

    __slots__ = ("_dst", "_raw")
    _BATCH: Final = _ARMOR_RAW_PER_LINE * 1024

    def __init__(self, dst: BinarySink) -> None:
        self._dst = dst
        self._raw = bytearray()
        write_all(dst, _ARMOR_BEGIN + b"\n")

    def _emit(self, raw: bytes) -> None:
        text = binascii.b2a_base64(raw, newline=False)
        lines = [text[i:i + _ARMOR_COLUMNS] for i in range(0, len(text), _ARMOR_COLUMNS)]
        lines.append(b"")
        write_all(self._dst, b"\n".join(lines))

    def write(self, data: bytes) -> None:
        self._raw += data
        if len(self._raw) >= self._BATCH:
            whole = len(self._raw) // _ARMOR_RAW_PER_LINE * _ARMOR_RAW_PER_LINE
            self._emit(bytes(self._raw[:whole]))
            del self._raw[:whole]

    def finish(self) -> None:
        if self._raw:
            self._emit(bytes(self._raw))
            self._raw.clear()
        write_all(self._dst, _ARMOR_END + b"\n")


class _ArmorReader:
    """A BinarySource of the bytes inside the armour read from `src`, checked strictly as
    it goes: whitespace only around the block, lines of exactly 64 columns but the last,
    one line ending throughout, canonical padded base64, nothing after the END line."""

    __slots__ = ("_src", "_text", "_out", "_eol", "_state", "_padded")
    _BLOCK: Final = (_ARMOR_COLUMNS + 2) * 1024
    _BEFORE, _BODY, _DONE = range(3)

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._text = b""
        self._out = b""
        self._eol = b"\n"
        self._state = self._BEFORE
        self._padded = False

    def read(self, size: int, /) -> bytes:
        while not self._out and self._state != self._DONE:
            self._out = self._step()
        data, self._out = self._out[:size], self._out[size:]
        return data

    def _more(self) -> bool:
        data = read_up_to(self._src, self._BLOCK)
        self._text += data
        return bool(data)

    def _step(self) -> bytes:
        if self._state == self._BEFORE:
            self._begin()
            return b""
        at_end = not self._more()
        dash = self._text.find(b"-")
        if dash < 0:
            if at_end:
                raise ArmorError("the armour has no END line")
            width = _ARMOR_COLUMNS + len(self._eol)
            whole = len(self._text) // width * width
            region, self._text = self._text[:whole], self._text[whole:]
            return self._full_lines(region)
        body, self._text = self._text[:dash], self._text[dash:]
        out = self._last_lines(body)
        self._end()
        return out

    def _begin(self) -> None:
        skipped = 0  # leading whitespace, allowed up to the header cap
        while not (text := self._text.lstrip(_WHITESPACE)):
            skipped += len(self._text)
            self._text = b""
            if skipped > MAX_HEADER_SIZE or not self._more():
                break
        skipped += len(self._text) - len(text)
        if skipped > MAX_HEADER_SIZE:
            raise ArmorError(f"more than {MAX_HEADER_SIZE} bytes of whitespace before the armour")
        if not text:
            raise ArmorError("no armour: the input is empty")
        self._text = text
        while (end := self._text.find(b"\n")) < 0:
            if len(self._text) > len(_ARMOR_BEGIN) + 1 or not self._more():
                raise ArmorError("the armour does not begin with a -----BEGIN AGE ENCRYPTED"
                                 " FILE----- line")
        line = self._text[:end]
        if line == _ARMOR_BEGIN + b"\r":
            self._eol = b"\r\n"
        elif line != _ARMOR_BEGIN:
            raise ArmorError("the armour does not begin with -----BEGIN AGE ENCRYPTED FILE-----")
        self._text = self._text[end + 1:]
        self._state = self._BODY

    def _full_lines(self, region: bytes) -> bytes:
        """Decodes lines of exactly 64 columns."""
        if not region:
            return b""
        eol, width = self._eol, _ARMOR_COLUMNS + len(self._eol)
        count = len(region) // width
        ends_ok = all(region[_ARMOR_COLUMNS + i::width] == eol[i:i + 1] * count
                      for i in range(len(eol)))
        text = region.replace(eol, b"")  # stray line breaks change the length
        if not ends_ok or len(text) != _ARMOR_COLUMNS * count:
            raise ArmorError("an armour line is not 64 columns (only the last may be shorter)")
        return self._decode(text)

    def _last_lines(self, body: bytes) -> bytes:
        """Decodes what precedes the END line: full lines, then at most one shorter line."""
        width = _ARMOR_COLUMNS + len(self._eol)
        whole = len(body) // width * width
        out = self._full_lines(body[:whole])
        last = body[whole:]
        if last:
            text = last[:-len(self._eol)]
            if not last.endswith(self._eol) or not text or self._eol[-1:] in text:
                raise ArmorError("malformed last armour line (empty, or not ended by a"
                                 " line break before the END line)")
            out += self._decode(text)
        return out

    def _decode(self, text: bytes) -> bytes:
        if self._padded:
            raise ArmorError("armour lines follow the padded one")
        if len(text) % 4:
            raise ArmorError("the armoured base64 is not padded")
        try:
            data = binascii.a2b_base64(text, strict_mode=True)
        except binascii.Error:
            raise ArmorError("the armour holds characters outside base64") from None
        pad = text.find(b"=")
        if pad >= 0:
            self._padded = True
            tail = text[len(text) - 4:]
            if pad < len(text) - 2 or binascii.b2a_base64(
                    data[len(data) - 3 + tail.count(b"="):], newline=False) != tail:
                raise ArmorError("the armoured base64 is not canonical")
        return data

    def _end(self) -> None:
        while len(self._text) < len(_ARMOR_END) and self._more():
            pass
        if not self._text.startswith(_ARMOR_END):
            raise ArmorError("the armour does not end with -----END AGE ENCRYPTED FILE-----")
        rest = self._text[len(_ARMOR_END):]
        while True:
            if rest.strip(_WHITESPACE):
                raise ArmorError("data follows the armour's END line")
            rest = read_up_to(self._src, self._BLOCK)
            if not rest:
                break
        self._text = b""
        self._state = self._DONE


class Sniff(enum.Enum):
    """What the first bytes of some data say it is: the answer of `sniff`."""

    BINARY = "binary"
    """A binary age file: the data begins with ``age-encryption.org/``."""
    ARMORED = "armored"
    """An armoured age file: ``-----BEGIN AGE ENCRYPTED FILE-----`` after whitespace."""
    NOT_AGE = "not age"
    """Not an age file."""
    NEED_MORE = "need more"
    """Undecided: only more bytes can tell."""


def sniff(head: bytes, *, at_end: bool = False) -> Sniff:
    """What data beginning with `head` is, for a reader choosing how to read it. Armour may
    follow up to MAX_HEADER_SIZE bytes of whitespace (space, tab, CR, LF), as age allows;
    more whitespace than that is NOT_AGE. `at_end` says that `head` is all of the data, and
    the answer is then never NEED_MORE; nor is it for a `head` longer than MAX_HEADER_SIZE +
    34 bytes, so a caller peeking ever more bytes (doubling, say) stops within that.
    The reader then checks the whole format: BINARY or ARMORED only says which way to read."""
    if head.startswith(_INTRO):
        return Sniff.BINARY
    if head and _INTRO.startswith(head):
        return Sniff.NOT_AGE if at_end else Sniff.NEED_MORE
    text = head.lstrip(_WHITESPACE)
    if len(head) - len(text) > MAX_HEADER_SIZE:
        return Sniff.NOT_AGE
    if text.startswith(_ARMOR_BEGIN):
        return Sniff.ARMORED
    if _ARMOR_BEGIN.startswith(text) and not at_end:  # whitespace, or a part of the line
        return Sniff.NEED_MORE
    return Sniff.NOT_AGE


def _sniff_source(source: _Input) -> Sniff:
    """`sniff` of `source`, peeking at its first bytes and more of them while undecided."""
    size = 64
    while (kind := sniff(head := source.peek(size), at_end=len(head) < size)) is Sniff.NEED_MORE:
        size *= 2
    return kind


def looks_like_age(head: bytes) -> bool:
    """Whether data starting with `head` (say its first 64 bytes) may be an age file: binary,
    or armoured (after optional whitespace). False when `head` is only whitespace: `sniff`
    gives the full answer, NEED_MORE for that."""
    return bool(head.strip(_WHITESPACE)) and sniff(head) is not Sniff.NOT_AGE


# ---------------------------------------------------------------------------------------------
# Payload


class EncryptingWriter(ChunkWriter):
    """A writable binary stream that encrypts into an age file.

    The header is written to `dst` when the writer is made. Data is sealed in 64 KiB chunks;
    a chunk is sealed only once more data follows it, so that ``close()`` (or leaving a
    ``with`` block normally) can seal the last one as final. ``abort()``, leaving the block
    through an exception, or dropping the writer unclosed write no final chunk, and a reader
    refuses the result as cut short. Memory holds about one chunk (plus the armour's batch).
    """

    def __init__(self, dst: BinarySink, recipients: Recipient | Iterable[Recipient], *,
                 armor: bool = False, progress: Progress | None = None,
                 total: int | None = None, owns_dst: bool = False) -> None:
        super().__init__(dst, progress=progress, total=total, owns_dst=owns_dst)
        self._counter = 0
        file_key, header = _build_header(_recipient_list(recipients))  # before any output
        self._armor = _ArmorWriter(dst) if armor else None
        self._emit: Callable[[bytes], None] = (self._armor.write if self._armor is not None
                                               else functools.partial(write_all, dst))
        nonce = os.urandom(_PAYLOAD_NONCE_SIZE)
        self._seal_chunk = _crypto.ChaCha20Poly1305(
            _crypto.hkdf_sha256(file_key, nonce, b"payload")).encrypt
        self._emit(header + nonce)

    def _write(self, data: ReadableBuffer) -> int:
        if self.closed:
            raise ValueError("write to a closed age writer")
        view: bytes | memoryview = data if isinstance(data, bytes) else memoryview(data).cast("B")
        n, pos, pending = len(view), 0, self._pending
        while pos < n:
            if len(pending) == CHUNK_SIZE:  # more data follows: the held chunk is not final
                self._seal(bytes(pending), 0)
                pending.clear()
            if not pending and n - pos > CHUNK_SIZE:
                self._seal(bytes(view[pos:pos + CHUNK_SIZE]), 0)
                pos += CHUNK_SIZE
                continue
            take = min(CHUNK_SIZE - len(pending), n - pos)
            pending += view[pos:pos + take]
            pos += take
        return n

    def _pump(self, src: BinarySource) -> int:
        """Encrypt all of `src` into a fresh writer, reading one chunk ahead so that whole
        chunks are sealed as read, without passing through the pending buffer."""
        assert not self._pending and not self._counter
        read = 0
        chunk = read_up_to(src, CHUNK_SIZE)
        while len(chunk) == CHUNK_SIZE and (ahead := read_up_to(src, CHUNK_SIZE)):
            self._seal(chunk, 0)
            read += CHUNK_SIZE
            chunk = ahead
        self._pending.extend(chunk)  # the final chunk, sealed by close()
        return read + len(chunk)

    def _seal(self, chunk: bytes, final: int) -> None:
        self._emit(self._seal_chunk(_chunk_nonce(self._counter, final), chunk, None))
        self._counter += 1
        self._report(len(chunk))

    def _finish(self) -> None:
        """Seal the final chunk (empty only if nothing was written) and end the armour."""
        self._seal(bytes(self._pending), 1)
        self._pending.clear()
        if self._armor is not None:
            self._armor.finish()


class DecryptingReader(ChunkReader):
    """A readable binary stream of the plaintext of an age file (binary or armoured).

    The header is read, a file key unwrapped with `identities` and the header MAC checked when
    the reader is made. Each read returns only data from chunks whose tag has been verified; a
    refusal is raised where it is met and every later read raises it again. ``read()`` returns
    ``b""`` only after the final chunk has been verified and no byte follows it. ``close()``
    (or leaving a ``with`` block normally) before that reads and verifies the rest, raising
    if it is not sound; ``abort()`` stops early on purpose without reading more.

    `armor` is True for armoured input, False for binary, None to tell them apart by the first
    bytes, as `sniff` does (armour begins, after any whitespace within MAX_HEADER_SIZE, with
    ``-----BEGIN AGE ENCRYPTED FILE-----``).
    """

    def __init__(self, src: BinarySource, identities: Identity | Iterable[Identity], *,
                 armor: bool | None = None, progress: Progress | None = None,
                 owns_src: bool = False) -> None:
        super().__init__(src, progress=progress, owns_src=owns_src)
        self._counter = 0
        self._final_seen = False
        try:
            found = _identity_list(identities)
            source = _Input(src)
            if armor is None:
                armor = _sniff_source(source) is Sniff.ARMORED
            if armor:
                source = _Input(_ArmorReader(source))
            stanzas, header, mac = _parse_header(source)
            file_key = _find_file_key(stanzas, found)
            expected = _crypto.hmac_sha256(_crypto.hkdf_sha256(file_key, b"", b"header"), header)
            if not hmac.compare_digest(expected, mac):
                raise HeaderMacError("the header MAC does not match: the header was altered")
            nonce = read_up_to(source, _PAYLOAD_NONCE_SIZE)
            if len(nonce) != _PAYLOAD_NONCE_SIZE:
                raise HeaderError("the file ends before the payload nonce that follows the"
                                  " header")
            self._input = source
            self._open_chunk = _crypto.ChaCha20Poly1305(
                _crypto.hkdf_sha256(file_key, nonce, b"payload")).decrypt
        except BaseException:
            self._release()
            raise

    def _open_frame(self) -> bytes:
        if self._final_seen:  # a full final chunk was released: nothing may follow it
            if read_up_to(self._input, 1):
                raise PayloadError("data follows the final chunk")
            self._eof = True
            return b""
        data = read_up_to(self._input, _ENCRYPTED_CHUNK_SIZE)
        self._done += len(data)
        counter, open_chunk = self._counter, self._open_chunk
        if len(data) == _ENCRYPTED_CHUNK_SIZE:
            # A full chunk is final only if it does not open as an inner one.
            try:
                plain = open_chunk(_chunk_nonce(counter, 0), data, None)
            except DecryptionError:
                try:
                    plain = open_chunk(_chunk_nonce(counter, 1), data, None)
                except DecryptionError:
                    raise PayloadError(f"payload chunk {counter} fails authentication") from None
                self._final_seen = True
        else:  # a short read is the end of the input: this must be the final chunk
            if len(data) < _TAG_SIZE:
                raise PayloadError("the payload is cut short: the final chunk is missing")
            try:
                plain = open_chunk(_chunk_nonce(counter, 1), data, None)
            except DecryptionError:
                raise PayloadError(f"payload chunk {counter} fails authentication as the final"
                                   " chunk (or the payload is cut short)") from None
            if not plain and counter:
                raise PayloadError("the final chunk is empty, which only an empty payload may be")
            self._eof = not plain
            self._final_seen = bool(plain)
        self._counter = counter + 1
        return plain


def open_encrypt(dst: PathOrSink, recipients: Recipient | Iterable[Recipient], *,
                 armor: bool = False, progress: Progress | None = None) -> EncryptingWriter:
    """A writer that encrypts to `dst` (a path, created or truncated, or a binary file object)."""
    return open_writer(dst, lambda sink, owns: EncryptingWriter(
        sink, recipients, armor=armor, progress=progress, owns_dst=owns))


def open_decrypt(src: PathOrSource, identities: Identity | Iterable[Identity], *,
                 armor: bool | None = None, progress: Progress | None = None) -> DecryptingReader:
    """A reader of the plaintext of the age file `src` (a path or a binary file object)."""
    return open_reader(src, lambda source, owns: DecryptingReader(
        source, identities, armor=armor, progress=progress, owns_src=owns))


def encrypt_file(src: BinarySource, dst: BinarySink,
                 recipients: Recipient | Iterable[Recipient], *, armor: bool = False,
                 progress: Progress | None = None) -> int:
    """Encrypt everything `src` holds into `dst`; returns the number of plaintext bytes."""
    total = input_size(src) if progress is not None else None
    with EncryptingWriter(dst, recipients, armor=armor, progress=progress,
                          total=total) as writer:
        return writer._pump(src)


def decrypt_file(src: BinarySource, dst: BinarySink, identities: Identity | Iterable[Identity],
                 *, armor: bool | None = None, progress: Progress | None = None) -> int:
    """Decrypt the age file `src` into `dst`; returns the number of plaintext bytes.

    Each chunk is written to `dst` as soon as it is verified, so on failure `dst` may hold a
    verified prefix of the plaintext: write to a temporary file and keep it only when this
    returns.
    """
    with DecryptingReader(src, identities, armor=armor, progress=progress) as reader:
        return write_chunks(reader, dst)


def encrypt_bytes(data: bytes, recipients: Recipient | Iterable[Recipient], *,
                  armor: bool = False) -> bytes:
    """`data` as an age file held in memory."""
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, recipients, armor=armor)
    return out.getvalue()


def decrypt_bytes(data: bytes, identities: Identity | Iterable[Identity], *,
                  armor: bool | None = None) -> bytes:
    """The plaintext of an age file held in memory."""
    out = io.BytesIO()
    decrypt_file(io.BytesIO(data), out, identities, armor=armor)
    return out.getvalue()
