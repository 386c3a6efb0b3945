"""age recipients and identities (c2sp.org/age): what a file key is wrapped to, and what
unwraps it.

- X25519 (``age1…`` / ``AGE-SECRET-KEY-1…``): RFC 7748 key agreement, HKDF-SHA-256 and
  ChaCha20-Poly1305;
- mlkem768x25519 (``age1pq1…`` / ``AGE-SECRET-KEY-PQ-1…``): HPKE with the MLKEM768-X25519
  (X-Wing) KEM;
- scrypt: a passphrase (RFC 7914), alone in its file;
- plugins (``age1NAME1…`` / ``AGE-PLUGIN-NAME-1…``): served by an ``age-plugin-NAME`` program
  (c2sp.org/age-plugin, see _plugin).

Each recipient's ``_wrap`` makes its stanza; each identity's ``_unwrap`` reads a stanza of its
own type. ``find_file_key`` gives each identity only those stanzas (a plugin gets them all, and its key
is a candidate until the header MAC agrees); ``recipient_list`` and ``stanzas_for`` apply age's
rules on which recipients may share a file. The Bech32 texts and the recipients and
identity files (one key per line) are read here too.
"""

# The module-level functions here call the key classes' private hooks (_wrap, _unwrap, their
# Bech32 parameters).
# pyright: reportPrivateUsage=false

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from typing import ClassVar, Final, Generic, Literal, Self, TypeAlias, TypeVar, cast, overload

from _korvix_core import DecryptionError, KeySerializationError, KorvixError

from .. import _age_crypto as _crypto, _bech32
from . import _plugin
from ._errors import (
    HeaderError,
    IncorrectPassphraseError,
    KeyFormatError,
    NoIdentityMatchError,
    ParameterError,
    RecipientMixError,
)
from ._format import Stanza, argument, b64encode, check_arguments
from ._plugin import PluginError, PluginIdentity, PluginRecipient, PluginUI

DEFAULT_SCRYPT_WORK_FACTOR: Final = 18
"""log2 of scrypt's N when encrypting to a passphrase: 2^18, 256 MiB and about a second."""
MAX_SCRYPT_WORK_FACTOR: Final = 20
"""The largest log2 N accepted in a passphrase stanza: 2^20 needs 1 GiB, the most that
Python's hashlib.scrypt can be given (its memory limit stays below 2 GiB)."""

_ZERO_NONCE: Final = bytes(12)
_X25519_SIZE: Final = 32
_SCRYPT_SALT_SIZE: Final = 16
_X25519_INFO: Final = b"age-encryption.org/v1/X25519"
_HYBRID_INFO: Final = b"age-encryption.org/mlkem768x25519"
_SCRYPT_LABEL: Final = b"age-encryption.org/v1/scrypt"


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

    def _wrap(self, file_key: bytes) -> Stanza:
        ephemeral = os.urandom(_X25519_SIZE)
        share = _crypto.x25519_public_key(ephemeral)
        try:
            shared = _crypto.x25519(ephemeral, self._public_key)
        except _crypto.LowOrderPointError:
            raise KeyFormatError("the X25519 recipient is a low-order point") from None
        wrap_key = _crypto.hkdf_sha256(shared, share + self._public_key, _X25519_INFO)
        return Stanza(("X25519", b64encode(share).decode()), _wrap_file_key(wrap_key, file_key))


class X25519Identity(_KeyIdentity[X25519Recipient]):
    """A classical age identity, ``AGE-SECRET-KEY-1…``: a 32-byte X25519 secret key."""

    __slots__ = ()
    _HRP = "age-secret-key-"
    _WHAT = "X25519 secret key"
    _STANZA_TYPE = "X25519"

    def _public(self, secret_key: bytes) -> X25519Recipient:
        return X25519Recipient(_crypto.x25519_public_key(secret_key))

    def _unwrap(self, stanza: Stanza) -> bytes | None:
        """The file key from an X25519 stanza, or None when it is not addressed to us."""
        check_arguments(stanza, 2)
        share = argument(stanza, 1, _X25519_SIZE, "share")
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

    def _wrap(self, file_key: bytes) -> Stanza:
        try:
            enc, sealed = _crypto.hybrid_seal(self._public_key, file_key, _HYBRID_INFO)
        except (KorvixError, ValueError) as exc:
            raise KeyFormatError("the MLKEM768-X25519 recipient is not a valid key") from exc
        return Stanza(("mlkem768x25519", b64encode(enc).decode()), sealed)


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

    def _unwrap(self, stanza: Stanza) -> bytes | None:
        """The file key from an mlkem768x25519 stanza, or None when it is not addressed to us."""
        check_arguments(stanza, 2)
        enc = argument(stanza, 1, _crypto.HYBRID_ENC_SIZE, "enc")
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
    import hashlib  # here, not at import: loading OpenSSL costs the command line's start-up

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

    def _wrap(self, file_key: bytes) -> Stanza:
        salt = os.urandom(_SCRYPT_SALT_SIZE)
        wrap_key = _scrypt(self._passphrase, salt, self._work_factor)
        return Stanza(("scrypt", b64encode(salt).decode(), str(self._work_factor)),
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

    def _unwrap(self, stanza: Stanza) -> bytes | None:
        """The file key from the scrypt stanza, or None for another passphrase."""
        check_arguments(stanza, 3)
        salt = argument(stanza, 1, _SCRYPT_SALT_SIZE, "salt")
        text = stanza.args[2]
        if not (text.isascii() and text.isdigit() and text[0] != "0"):  # plain decimal
            raise HeaderError("a scrypt stanza's work factor is not a plain decimal number")
        if len(text) > 2 or int(text) > self._max_work_factor:
            raise HeaderError(f"a scrypt stanza asks for work factor {text[:20]}, more than the"
                              f" limit {self._max_work_factor}")
        return _unwrap_file_key(_scrypt(self._passphrase, salt, int(text)), stanza.body)


Recipient: TypeAlias = "X25519Recipient | HybridRecipient | ScryptRecipient | PluginRecipient"
"""Anything a file can be encrypted to."""
Identity: TypeAlias = "X25519Identity | HybridIdentity | ScryptIdentity | PluginIdentity"
"""Anything that can unwrap a file key."""
KeyRecipient: TypeAlias = "X25519Recipient | HybridRecipient | PluginRecipient"
"""A recipient with a text form (``age1…``)."""
KeyIdentity: TypeAlias = "X25519Identity | HybridIdentity | PluginIdentity"
"""An identity with a text form (``AGE-…``)."""
_RECIPIENTS: Final = (X25519Recipient, HybridRecipient, ScryptRecipient, PluginRecipient)
_IDENTITIES: Final = (X25519Identity, HybridIdentity, ScryptIdentity, PluginIdentity)
# The tagged recipient types of c2sp.org/age, for hardware keys: not plugin names.
_TAG_PREFIXES: Final = ("age1tag1", "age1tagpq1")


_PLUGINS_OFF: Final = "pass plugins=True to use plugins"


@overload
def parse_recipient(text: str, *, plugins: Literal[False] = False) -> X25519Recipient | HybridRecipient: ...
@overload
def parse_recipient(text: str, *, plugins: bool, ui: PluginUI | None = None) -> KeyRecipient: ...
def parse_recipient(text: str, *, plugins: bool = False, ui: PluginUI | None = None) -> KeyRecipient:
    """An ``age1pq1…`` or ``age1…`` recipient, in lowercase as age writes it; with `plugins`,
    also a plugin's (``age1NAME1…``), whose requests for the user go to `ui` (see PluginUI)."""
    lower = text.strip().lower()
    kind: type[X25519Recipient | HybridRecipient]
    if lower.startswith("age1pq1"):  # the case itself is checked by the decoding
        kind = HybridRecipient
    elif lower.startswith(_TAG_PREFIXES):
        raise KeyFormatError("tagged (p256tag) age recipients are not supported")
    elif lower.startswith("age1") and lower.rfind("1") > 3:  # age1NAME1…
        if not plugins:
            raise KeyFormatError(f"an age plugin recipient (age1NAME1…): {_PLUGINS_OFF}")
        return PluginRecipient(text, ui=ui)
    elif lower.startswith("age1"):
        kind = X25519Recipient
    else:
        raise KeyFormatError("not an age recipient: it does not start with age1")
    return kind(_decode_key(text, kind._HRP, kind._SIZE, False, kind._WHAT))


@overload
def parse_identity(text: str, *, plugins: Literal[False] = False) -> X25519Identity | HybridIdentity: ...
@overload
def parse_identity(text: str, *, plugins: bool, ui: PluginUI | None = None) -> KeyIdentity: ...
def parse_identity(text: str, *, plugins: bool = False, ui: PluginUI | None = None) -> KeyIdentity:
    """An ``AGE-SECRET-KEY-PQ-1…`` or ``AGE-SECRET-KEY-1…`` identity, in uppercase; with
    `plugins`, also a plugin's (``AGE-PLUGIN-NAME-1…``), whose requests for the user go to
    `ui` (see PluginUI)."""
    upper = text.strip().upper()
    kind: type[X25519Identity | HybridIdentity]
    if upper.startswith("AGE-SECRET-KEY-PQ-1"):  # the case itself is checked by decoding
        kind = HybridIdentity
    elif upper.startswith("AGE-SECRET-KEY-1"):
        kind = X25519Identity
    elif upper.startswith("AGE-PLUGIN-"):
        if not plugins:
            raise KeyFormatError(f"an age plugin identity (AGE-PLUGIN-…): {_PLUGINS_OFF}")
        return PluginIdentity(text, ui=ui)
    else:
        raise KeyFormatError("not an age identity: it does not start with AGE-SECRET-KEY- or"
                             " AGE-PLUGIN-")
    return kind(_decode_key(text, kind._HRP, kind._SECRET_SIZE, True, kind._WHAT))


_K = TypeVar("_K")


def _key_lines(text: str, parse: Callable[[str], _K], empty: str) -> list[_K]:
    """`parse` of each line of a keys file but blank lines and ``#`` comments; a refusal names
    its line, and a file with no key is refused with the message `empty`."""
    found: list[_K] = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        try:
            found.append(parse(line))
        except KeyFormatError as exc:
            raise KeyFormatError(f"line {number}: {exc}") from None
    if not found:
        raise KeyFormatError(empty)
    return found


@overload
def parse_identity_file(text: str, *, plugins: Literal[False] = False) -> list[X25519Identity | HybridIdentity]: ...
@overload
def parse_identity_file(text: str, *, plugins: bool, ui: PluginUI | None = None) -> list[KeyIdentity]: ...
def parse_identity_file(text: str, *, plugins: bool = False, ui: PluginUI | None = None
                        ) -> list[KeyIdentity] | list[X25519Identity | HybridIdentity]:
    """The identities of an identity file: one per line; blank lines and ``#`` comments
    (such as age's ``# public key: …``) are skipped. At least one is required. `plugins`
    and `ui` as for parse_identity."""
    return _key_lines(text, lambda line: parse_identity(line, plugins=plugins, ui=ui),
                      "the identity file holds no identity")


@overload
def parse_recipient_file(text: str, *, plugins: Literal[False] = False) -> list[X25519Recipient | HybridRecipient]: ...
@overload
def parse_recipient_file(text: str, *, plugins: bool, ui: PluginUI | None = None) -> list[KeyRecipient]: ...
def parse_recipient_file(text: str, *, plugins: bool = False, ui: PluginUI | None = None
                         ) -> list[KeyRecipient] | list[X25519Recipient | HybridRecipient]:
    """The recipients of a recipients file: one per line; blank lines and ``#`` comments are
    skipped. At least one is required. `plugins` and `ui` as for parse_recipient."""
    return _key_lines(text, lambda line: parse_recipient(line, plugins=plugins, ui=ui),
                      "the recipients file holds no recipient")


def _listed(value: object, kinds: tuple[type[object], ...]) -> list[object]:
    """[value] when it is one of `kinds`, else the items of the iterable `value`."""
    return [value] if isinstance(value, kinds) else list(cast("Iterable[object]", value))


def recipient_list(recipients: Recipient | Iterable[Recipient]) -> list[Recipient]:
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


def identity_list(identities: Identity | Iterable[Identity]) -> list[Identity]:
    found: list[Identity] = []
    for i in _listed(identities, _IDENTITIES):
        if not isinstance(i, _IDENTITIES):
            raise TypeError(f"not an age identity: {type(i).__name__}")
        found.append(i)
    return found  # none at all is allowed: the header is still checked, then matches nothing




def _by_plugin(keys: Iterable[object]) -> dict[str, list[object]]:
    """The plugin recipients or identities among `keys`, grouped by plugin, in order."""
    groups: dict[str, list[object]] = {}
    for key in keys:
        if isinstance(key, (PluginRecipient, PluginIdentity)):
            groups.setdefault(key.plugin, []).append(key)
    return groups


# What each native type's stanzas may be mixed with (c2sp.org/age-plugin, labels): a plugin
# names a set of labels for its stanzas, and every stanza of a file must have the same set.
_POSTQUANTUM: Final = frozenset({"postquantum"})


def stanzas_for(recipients: list[Recipient], file_key: bytes) -> list[Stanza]:
    """The file key wrapped to each recipient: the native ones in order, then each plugin's
    (one run of its program for all its recipients). A plugin's stanzas must carry the labels
    of the others: ``postquantum`` beside age1pq1 recipients, none beside age1 ones."""
    stanzas = [r._wrap(file_key) for r in recipients if not isinstance(r, PluginRecipient)]
    labels: set[frozenset[str]] = set()
    if any(isinstance(r, HybridRecipient) for r in recipients):
        labels.add(_POSTQUANTUM)
    if any(isinstance(r, X25519Recipient) for r in recipients):
        labels.add(frozenset())
    for name, group in _by_plugin(recipients).items():
        wrapped, plugin_labels = _plugin.wrap(cast("list[PluginRecipient]", group), [], file_key)
        stanzas += wrapped
        labels.add(plugin_labels)
        if len(labels) > 1:
            raise RecipientMixError(f"the {name} plugin's recipients may not share a file with the"
                                    " others: their labels differ (a post-quantum recipient with"
                                    " a classical one?)")
    return stanzas


def find_file_key(stanzas: list[Stanza], identities: list[Identity],
                  verify: Callable[[bytes], bool] | None = None) -> bytes:
    """The file key from the first stanza an identity unwraps.

    Each identity is given only the stanzas of its own type, each once: stanzas of other
    types cost it nothing, and the work per stanza is one public-key operation (an X25519
    scalar multiplication, an MLKEM768-X25519 decapsulation, or the single scrypt). The
    header cap bounds how many stanzas of one type there can be (see MAX_HEADER_SIZE).
    Each plugin runs once, when its first identity's turn comes, with all its identities
    and all the stanzas; its key is taken only if `verify` (the header MAC) accepts it."""
    if len(stanzas) > 1 and any(s.args[0] == "scrypt" for s in stanzas):
        raise HeaderError("a scrypt (passphrase) stanza must be the header's only stanza")
    by_type: dict[str, list[Stanza]] = {}
    for stanza in stanzas:
        by_type.setdefault(stanza.args[0], []).append(stanza)
    plugins = _by_plugin(identities)
    refusals: list[PluginError] = []
    for identity in identities:
        if isinstance(identity, PluginIdentity):
            group = plugins.pop(identity.plugin, None)
            if group is None:
                continue  # its plugin ran already
            try:
                file_key = _plugin.unwrap(cast("list[PluginIdentity]", group), stanzas)
            except PluginError as exc:  # another identity may still open the file
                refusals.append(exc)
                continue
            if file_key is not None and (verify is None or verify(file_key)):
                return file_key
            if file_key is not None:
                refusals.append(PluginError(f"age-plugin-{identity.plugin} returned a file key"
                                            " that the header MAC does not confirm"))
            continue
        for stanza in by_type.get(identity._STANZA_TYPE, ()):
            file_key = identity._unwrap(stanza)
            if file_key is not None:
                return file_key
    if refusals:
        raise refusals[0]
    if "scrypt" not in by_type:
        raise NoIdentityMatchError("none of the identities can unwrap this file's key: it was"
                                   " encrypted to other recipients")
    if any(isinstance(identity, ScryptIdentity) for identity in identities):
        raise IncorrectPassphraseError("incorrect passphrase")
    raise NoIdentityMatchError("the file is encrypted to a passphrase, and none was given")
