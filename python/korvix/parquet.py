"""Post-quantum master keys for Parquet modular encryption (pyarrow, Polars, Dask).

Parquet's key tools wrap each file's data keys (or, with double wrapping, the key encryption
keys that wrap them) with a *master key* that a KMS client names by an id. `KmsClient` is such
a client with no server: a master key id stands for an age key pair, so that writers hold
only public keys and readers hold the identities.

``custom_kms_conf`` maps each master key id to

- an ``age1pq1…`` recipient (an MLKEM768-X25519 public key): the id can wrap, not unwrap;
- or the path of an age identity file (``AGE-SECRET-KEY-PQ-1…`` lines, mode 0600): the id
  can wrap and unwrap.

Classical X25519 keys (``age1…``, ``AGE-SECRET-KEY-1…``) are refused unless the conf holds
``"korvix.allow_classical": "true"``; that entry is an option, not a key id.

A key is wrapped with HPKE base mode (RFC 9180): the MLKEM768-X25519 (X-Wing) KEM,
HKDF-SHA256 and AES-256-GCM, the master key id in the ``info``, so that a key wrapped for one
id never unwraps under another. The text that goes into the file is
``korvix-pq1:`` + Base64(enc || ciphertext); docs/parquet.md gives the layout.

Identity files are read the first time the process unwraps (or wraps) with their id, never at
construction; they are cached per client under a lock, so one client serves many threads. A
client pickles as its conf alone: each process that unpickles one reads the identity files
itself, and no secret travels.

Each refusal raises one subclass of `ParquetKeyError` (a `korvix.KorvixError`) whose message
names the master key id.
"""

from __future__ import annotations

import base64
import binascii
import os
import threading
from collections.abc import Mapping
from typing import TYPE_CHECKING, Final, cast

from _korvix_core import DecryptionError, KorvixError

from . import age, hpke

if TYPE_CHECKING:
    from typing_extensions import Buffer

    class _Base:
        """pyarrow.parquet.encryption.KmsClient when pyarrow is installed."""

        def __init__(self) -> None: ...
else:
    try:  # pyarrow's CryptoFactory accepts only subclasses of its KmsClient
        from pyarrow.parquet.encryption import KmsClient as _Base
    except ImportError:  # Polars takes any object with wrap_key and unwrap_key
        _Base = object

__all__ = [
    "ALLOW_CLASSICAL",
    "PREFIX",
    "PREFIX_CLASSICAL",
    "ConfigError",
    "IdentityFileError",
    "KmsClient",
    "NoIdentityError",
    "ParquetKeyError",
    "UnknownKeyIdError",
    "UnwrapError",
    "WrappedKeyError",
]

PREFIX: Final = "korvix-pq1:"
"""The start of a key wrapped with MLKEM768-X25519."""
PREFIX_CLASSICAL: Final = "korvix-x25519-1:"
"""The start of a key wrapped with DHKEM(X25519), written only with ALLOW_CLASSICAL."""
ALLOW_CLASSICAL: Final = "korvix.allow_classical"
"""The conf entry that, set to ``"true"``, allows classical X25519 keys (default off)."""

_INFO: Final = b"korvix parquet key wrap v1\n"  # then the master key id, UTF-8
_KEY_SIZES: Final = (16, 24, 32)  # AES-128, -192, -256: the keys Parquet encryption uses
_TAG_SIZE: Final = 16
_MAX_IDENTITY_FILE: Final = 1 << 16


class ParquetKeyError(KorvixError):
    """Base class of korvix.parquet's refusals; each message names the master key id."""


class _KeyErrorText:
    """KeyError shows its argument's repr; these show the message as written."""

    args: tuple[object, ...]

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class ConfigError(ParquetKeyError, ValueError):
    """custom_kms_conf cannot be used: a value that is no recipient or path, a secret key
    written in the conf, a classical key without ALLOW_CLASSICAL."""


class UnknownKeyIdError(_KeyErrorText, ParquetKeyError, KeyError):
    """The master key id is not in custom_kms_conf."""


class NoIdentityError(_KeyErrorText, ParquetKeyError, KeyError):
    """The master key id has a recipient only: this client may wrap for it, not unwrap."""


class IdentityFileError(ParquetKeyError, ValueError):
    """An identity file is missing, unreadable, open to group or others, or holds no usable
    age identity."""


class WrappedKeyError(ParquetKeyError, ValueError):
    """A wrapped key's text is malformed: unknown prefix, bad Base64, wrong length, or a
    classical wrapping where ALLOW_CLASSICAL is not set."""


class UnwrapError(ParquetKeyError, DecryptionError):
    """A well-formed wrapped key does not open: it was wrapped for another identity or another
    master key id, or it was changed."""


class _Kind:
    """One wrapping: its text prefix, its HPKE suite and the size of its KEM's enc."""

    __slots__ = ("prefix", "suite", "enc_size", "classical")

    def __init__(self, prefix: str, kem: hpke.KEM, enc_size: int) -> None:
        self.prefix = prefix
        self.suite = hpke.Suite(kem, hpke.KDF.HKDF_SHA256, hpke.AEAD.AES_256_GCM)
        self.enc_size = enc_size
        self.classical = kem == hpke.KEM.X25519


_PQ: Final = _Kind(PREFIX, hpke.KEM.MLKEM768_X25519, 1120)  # ML-KEM-768 ciphertext, X25519 share
_CLASSICAL: Final = _Kind(PREFIX_CLASSICAL, hpke.KEM.X25519, 32)
_KINDS: Final = (_PQ, _CLASSICAL)
_MAX_TEXT: Final = len(PREFIX_CLASSICAL) + 4 * ((_PQ.enc_size + _TAG_SIZE + 32 + 2) // 3)

_Identity = age.HybridIdentity | age.X25519Identity
_Recipient = age.HybridRecipient | age.X25519Recipient


def _kind_of(key: _Identity | _Recipient) -> _Kind:
    return _PQ if isinstance(key, (age.HybridIdentity, age.HybridRecipient)) else _CLASSICAL


def _info(key_id: str) -> bytes:
    return _INFO + key_id.encode("utf-8", "surrogatepass")


def _conf_of(config: object) -> dict[str, str]:
    # a Mapping has no custom_kms_conf attribute: it is the conf itself
    conf: object = getattr(config, "custom_kms_conf", config)
    if not isinstance(conf, Mapping):
        raise TypeError("KmsClient takes a KmsConnectionConfig (pyarrow's or Polars') or the"
                        f" mapping of its custom_kms_conf, not {type(config).__name__}")
    found: dict[str, str] = {}
    items = cast("Mapping[object, object]", conf).items()
    for key, value in items:
        if not isinstance(key, str) or not isinstance(value, str):
            raise ConfigError(f"custom_kms_conf maps master key id texts to texts; {key!r} does"
                              " not")
        found[key] = value
    return found


def _allow_classical(conf: dict[str, str]) -> bool:
    value = conf.get(ALLOW_CLASSICAL, "false")
    if value not in ("true", "false"):
        raise ConfigError(f"custom_kms_conf: {ALLOW_CLASSICAL} is 'true' or 'false', not"
                          f" {value[:40]!r}")
    return value == "true"


def _recipient(key_id: str, text: str, classical: bool) -> _Recipient:
    try:
        recipient = age.parse_recipient(text)
    except age.KeyFormatError as exc:
        raise ConfigError(f"master key {key_id!r}: {exc}") from None
    if isinstance(recipient, age.X25519Recipient) and not classical:
        raise ConfigError(f"master key {key_id!r} is a classical X25519 recipient; use an"
                          f" age1pq1 recipient, or set {ALLOW_CLASSICAL} to 'true'")
    return recipient


def _read_identity_file(key_id: str, path: str) -> bytes:
    """The identity file's bytes, refused when group or others may read or change it."""
    where = f"master key {key_id!r}: identity file {path}"
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise IdentityFileError(f"{where} cannot be read: {exc.strerror}") from None
    try:
        mode = os.fstat(fd).st_mode
        if os.name == "posix" and mode & 0o077:
            raise IdentityFileError(f"{where} is open to group or others (mode"
                                    f" {mode & 0o7777:04o}); chmod 600 {path}")
        with os.fdopen(os.dup(fd), "rb") as f:
            data = f.read(_MAX_IDENTITY_FILE + 1)
    except OSError as exc:
        raise IdentityFileError(f"{where} cannot be read: {exc.strerror}") from None
    finally:
        os.close(fd)
    if len(data) > _MAX_IDENTITY_FILE:
        raise IdentityFileError(f"{where} is larger than {_MAX_IDENTITY_FILE} bytes")
    return data


def _load_identities(key_id: str, path: str, classical: bool) -> list[_Identity]:
    data = _read_identity_file(key_id, path)
    where = f"master key {key_id!r}: identity file {path}"
    if age.looks_like_age(data[:64]):
        raise IdentityFileError(f"{where} is encrypted to a passphrase; give an unprotected"
                                " identity file (mode 0600)")
    try:
        found = age.parse_identity_file(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise IdentityFileError(f"{where} is not text") from None
    except age.KeyFormatError as exc:
        raise IdentityFileError(f"{where} holds no usable age identity: {exc}") from None
    usable = [i for i in found if classical or isinstance(i, age.HybridIdentity)]
    if not usable:
        raise IdentityFileError(f"{where} holds only classical X25519 identities; use an"
                                f" AGE-SECRET-KEY-PQ-1 identity, or set {ALLOW_CLASSICAL} to"
                                " 'true'")
    return usable


class KmsClient(_Base):
    """A Parquet KMS client whose master keys are age key pairs.

    Pass the class itself as the ``kms_client_factory`` of pyarrow's or Polars'
    ``CryptoFactory``; it is built from their ``KmsConnectionConfig`` (or from a mapping
    like its ``custom_kms_conf``). The conf is checked at once (recipient texts, paths named);
    identity files are read only when their id is first used.
    """

    def __init__(self, kms_connection_config: object) -> None:
        super().__init__()
        conf = _conf_of(kms_connection_config)
        self._classical = _allow_classical(conf)
        self._conf = conf
        self._recipients: dict[str, _Recipient] = {}
        self._paths: dict[str, str] = {}
        for key_id, value in conf.items():
            if key_id == ALLOW_CLASSICAL:
                continue
            if value.upper().startswith("AGE-SECRET-KEY-"):
                raise ConfigError(f"master key {key_id!r}: custom_kms_conf holds a secret key;"
                                  " give the path of its identity file instead")
            if value.startswith("age1"):
                self._recipients[key_id] = _recipient(key_id, value, self._classical)
            elif value:
                self._paths[key_id] = os.path.expanduser(value)
            else:
                raise ConfigError(f"master key {key_id!r}: an empty value names no recipient"
                                  " and no identity file")
        self._lock = threading.Lock()
        self._identities: dict[str, list[_Identity]] = {}

    def __reduce__(self) -> tuple[type[KmsClient], tuple[dict[str, str]]]:
        # The conf only: identities are read again wherever the client is unpickled.
        return (type(self), (dict(self._conf),))

    def __repr__(self) -> str:
        return f"<korvix.parquet.KmsClient for {sorted(self._recipients) + sorted(self._paths)}>"

    @property
    def key_ids(self) -> frozenset[str]:
        """The master key ids of the conf."""
        return frozenset(self._recipients) | frozenset(self._paths)

    def _identities_for(self, key_id: str) -> list[_Identity]:
        if key_id in self._recipients:
            raise NoIdentityError(f"master key {key_id!r} is a recipient only (a public key):"
                                  " this client can wrap for it but not unwrap")
        path = self._paths.get(key_id)
        if path is None:
            raise UnknownKeyIdError(f"master key {key_id!r} is not in custom_kms_conf")
        with self._lock:
            found = self._identities.get(key_id)
            if found is None:
                found = _load_identities(key_id, path, self._classical)
                self._identities[key_id] = found
            return found

    def _wrap_recipient(self, key_id: str) -> _Recipient:
        recipient = self._recipients.get(key_id)
        if recipient is not None:
            return recipient
        return self._identities_for(key_id)[0].recipient

    def wrap_key(self, key_bytes: Buffer, master_key_identifier: str) -> str:
        """`key_bytes` (a 16-, 24- or 32-byte key) wrapped for the master key: the text
        ``korvix-pq1:`` + Base64(enc || ciphertext)."""
        key_id = master_key_identifier
        key = bytes(memoryview(key_bytes))  # bytes(16) would be sixteen zeros
        if len(key) not in _KEY_SIZES:
            raise ParquetKeyError(f"master key {key_id!r}: a key to wrap is 16, 24 or 32 bytes,"
                                  f" not {len(key)}")
        recipient = self._wrap_recipient(key_id)
        kind = _kind_of(recipient)
        try:
            sealed = kind.suite.encrypt(key, recipient.public_key, info=_info(key_id))
        except KorvixError as exc:  # a key the KEM refuses (an ML-KEM part out of range)
            raise ConfigError(f"master key {key_id!r}: the recipient is not a usable key:"
                              f" {exc}") from None
        return kind.prefix + base64.b64encode(sealed).decode("ascii")

    def unwrap_key(self, wrapped_key: str, master_key_identifier: str) -> bytes:
        """The key that `wrap_key` wrapped for this master key id."""
        key_id = master_key_identifier
        kind, sealed = self._parse(wrapped_key, key_id)
        identities = [i for i in self._identities_for(key_id) if _kind_of(i) is kind]
        for identity in identities:
            try:
                return kind.suite.decrypt(sealed, identity.secret_key, info=_info(key_id))
            except KorvixError:
                continue
        if not identities:
            raise UnwrapError(f"master key {key_id!r}: the key is wrapped with"
                              f" {kind.prefix[:-1]}, and the identity file has no identity of"
                              " that kind")
        raise UnwrapError(f"master key {key_id!r}: the wrapped key does not open with the"
                          " identity file's identities (wrapped for another key, or damaged)")

    def _parse(self, text: object, key_id: str) -> tuple[_Kind, bytes]:
        """The wrapping and enc || ciphertext of a wrapped key's text, strictly."""
        if not isinstance(text, str):
            raise TypeError(f"a wrapped key is text, not {type(text).__name__}")
        kind = next((k for k in _KINDS if text.startswith(k.prefix)), None)
        if kind is None:
            raise WrappedKeyError(f"master key {key_id!r}: the wrapped key does not start with"
                                  f" {PREFIX!r}")
        if kind.classical and not self._classical:
            raise WrappedKeyError(f"master key {key_id!r}: the key is wrapped with classical"
                                  f" X25519, refused unless {ALLOW_CLASSICAL} is 'true'")
        if len(text) > _MAX_TEXT:
            raise WrappedKeyError(f"master key {key_id!r}: the wrapped key is too long")
        body = text[len(kind.prefix):]
        try:
            sealed = binascii.a2b_base64(body.encode("ascii"), strict_mode=True)
        except (UnicodeEncodeError, binascii.Error):
            sealed = None
        if sealed is None or base64.b64encode(sealed).decode("ascii") != body:
            raise WrappedKeyError(f"master key {key_id!r}: the wrapped key is not canonical"
                                  " padded Base64")
        if len(sealed) - kind.enc_size - _TAG_SIZE not in _KEY_SIZES:
            raise WrappedKeyError(f"master key {key_id!r}: the wrapped key is {len(sealed)}"
                                  " bytes, not enc, a 16-, 24- or 32-byte key and its tag")
        return kind, sealed
