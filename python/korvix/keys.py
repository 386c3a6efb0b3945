"""ML-KEM keys that are safe to store and move.

- Identity files: a text file holding an ML-KEM key pair (its 64-byte seed d || z where
  known), optionally protected by a passphrase through scrypt (RFC 7914) with the cost
  stored in the file. The layout is documented in docs/keys.md.
- Key helpers: the public key inside a secret key, the level from a length, fingerprints.
- Standard formats: SubjectPublicKeyInfo (RFC 5280) and PKCS#8 / OneAsymmetricKey
  (RFC 5958) for ML-KEM with the NIST algorithm identifiers (RFC 9935), in DER and PEM.

This module reads and writes identity files on disk and tells the key texts apart; the
identity file format lives in _identity_file, `Identity` and the key helpers in _identity, the
standard formats in _key_formats, and all are re-exported here as korvix.keys' own names.

Everything here is built on the public names of the core: key generation, encapsulation and
AES-256-GCM sealing stay in the engine. Python adds scrypt (hashlib) for the work factor,
SHA3-256 (hashlib) for fingerprints, key checks and the checksum of unprotected files, and
the formats around them.
"""

from __future__ import annotations

import errno
import os

from _korvix_core import (
    DecryptionError,
    KeySerializationError,
    load_secret_key_pem,
    load_secret_key_raw,
)

from . import _der, _private_files
from ._identity import (
    Identity,
    KeyFileError,
    fingerprint,
    generate_identity,
    identity_from_secret_key,
    identity_from_seed,
    level_from_capsule,
    level_from_package,
    level_from_public_key,
    level_from_secret_key,
    public_key_from_secret_key,
)
from ._identity_file import (
    DEFAULT_COST,
    MAX_FILE,
    IdentityInfo,
    PassphraseError,
    ScryptCost,
    as_text,
    dump_identity,
    inspect_identity,
    load_identity_file,
    passphrase_bytes,
)
from ._key_formats import (
    KeyFormatError,
    identity_from_pkcs8,
    identity_to_pkcs8_der,
    identity_to_pkcs8_pem,
    public_key_from_spki,
    public_key_to_spki_der,
    public_key_to_spki_pem,
)
from ._public_keys import read_public_key
from ._xwing_formats import (
    xwing_public_key_from_spki,
    xwing_public_key_to_spki_der,
    xwing_public_key_to_spki_pem,
    xwing_secret_key_from_pkcs8,
    xwing_secret_key_to_pkcs8_der,
    xwing_secret_key_to_pkcs8_pem,
)

# Start-up: the command line reads and writes identity files through this module, so it
# imports at module level only what costs nothing (the stdlib modules that it needs besides
# are imported in the functions using them), and its value classes are plain classes.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._key_formats import PrivateKeyForm as PrivateKeyForm
else:

    def __getattr__(name: str) -> object:
        """PrivateKeyForm, which _key_formats makes on first use (it imports typing)."""
        if name != "PrivateKeyForm":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from . import _key_formats

        return _key_formats.PrivateKeyForm

__all__ = [
    "DEFAULT_COST",
    "Identity",
    "IdentityInfo",
    "KeyFileError",
    "KeyFormatError",
    "PassphraseError",
    "ScryptCost",
    "change_passphrase",
    "dump_identity",
    "fingerprint",
    "generate_identity",
    "identity_from_pkcs8",
    "identity_from_secret_key",
    "identity_from_seed",
    "identity_is_protected",
    "identity_to_pkcs8_der",
    "identity_to_pkcs8_pem",
    "inspect_identity",
    "level_from_capsule",
    "level_from_package",
    "level_from_public_key",
    "level_from_secret_key",
    "load_identity",
    "public_key_from_secret_key",
    "public_key_from_spki",
    "public_key_to_spki_der",
    "public_key_to_spki_pem",
    "read_identity",
    "read_public_key",
    "write_identity",
    "xwing_public_key_from_spki",
    "xwing_public_key_to_spki_der",
    "xwing_public_key_to_spki_pem",
    "xwing_secret_key_from_pkcs8",
    "xwing_secret_key_to_pkcs8_der",
    "xwing_secret_key_to_pkcs8_pem",
]

Passphrase = str | bytes
"""A passphrase: text is taken as the UTF-8 of its Unicode NFC form, bytes as they are."""
PathLike = str | os.PathLike[str]
"""A file system path."""


# The names defined in _identity, _identity_file and _key_formats are korvix.keys' own, as
# before they moved there: reprs, tracebacks, pickles and help() name this module.
for _name in (
    "IdentityInfo", "PassphraseError", "ScryptCost", "dump_identity", "inspect_identity",
    "Identity", "KeyFileError", "KeyFormatError", "fingerprint", "generate_identity",
    "identity_from_pkcs8", "identity_from_secret_key", "identity_from_seed",
    "identity_to_pkcs8_der", "identity_to_pkcs8_pem", "level_from_capsule",
    "level_from_package", "level_from_public_key", "level_from_secret_key",
    "public_key_from_secret_key", "public_key_from_spki", "public_key_to_spki_der",
    "public_key_to_spki_pem",
):
    setattr(globals()[_name], "__module__", __name__)
del _name


# --- keys exported by KeyPair ---------------------------------------------------------------

_V1_LABEL = "ENCRYPTED ML-KEM PRIVATE KEY"
_V1_MAGIC = b"KXPK"


def identity_is_protected(text: str | bytes) -> bool:
    """Whether loading this key needs a passphrase: a protected identity file or a v1
    wrapped blob (raw or PEM); an unprotected identity file or a PKCS#8 key does not."""
    if isinstance(text, bytes) and text[:4] == _V1_MAGIC:
        return True
    text = as_text(text)
    label = _der.pem_label(text)
    if label == _V1_LABEL:
        return True
    if label == "PRIVATE KEY":
        return False
    return inspect_identity(text).cost is not None


def _load_v1(blob: bytes | str, passphrase: Passphrase | None, empty_password: bool) -> Identity:
    """A secret key exported by KeyPair.export_secret_key_raw (bytes) or _pem (text): the
    v1 wrapped blob. The empty password only where empty_password allows it."""
    if passphrase is None:
        raise PassphraseError("a v1 wrapped secret key needs its password")
    password = passphrase_bytes(passphrase)
    if not password and not empty_password:
        raise PassphraseError(
            "the empty password does not protect a v1 wrapped secret key; refused"
            " (change_passphrase converts the file to a protected identity file)"
        )
    try:
        if isinstance(blob, bytes):
            secret_key, _ = load_secret_key_raw(blob, password)
        else:
            secret_key, _ = load_secret_key_pem(blob, password)
    except DecryptionError:
        raise PassphraseError("wrong password, or the wrapped secret key was altered") from None
    except KeySerializationError as e:
        raise KeyFileError(f"wrapped secret key: {e}") from None
    try:
        return identity_from_secret_key(secret_key)
    except ValueError as e:
        raise KeyFileError(f"wrapped secret key: {e}") from None


def load_identity(text: str | bytes, passphrase: Passphrase | None = None) -> Identity:
    """Read an identity from its text: an identity file (the passphrase is needed when it is
    protected and ignored when not), a v1 wrapped secret key with its password (the bytes of
    KeyPair.export_secret_key_raw, or the ENCRYPTED ML-KEM PRIVATE KEY text of _pem), or an
    unencrypted PKCS#8 PRIVATE KEY. Raises PassphraseError for a wrong or missing
    passphrase, and for the empty password of a v1 blob (one HKDF pass: no protection at
    all), and KeyFileError for anything damaged."""
    return _load(text, passphrase, empty_v1_password=False)


def _load(text: str | bytes, passphrase: Passphrase | None, empty_v1_password: bool) -> Identity:
    if isinstance(text, bytes) and text[:4] == _V1_MAGIC:
        return _load_v1(text, passphrase, empty_v1_password)
    text = as_text(text)
    label = _der.pem_label(text)
    if label == _V1_LABEL:
        return _load_v1(text, passphrase, empty_v1_password)
    if label == "PRIVATE KEY":
        return identity_from_pkcs8(text)
    return load_identity_file(text, passphrase)


# --- identity files on disk ----------------------------------------------------------------


def write_identity(
    path: PathLike,
    identity: Identity,
    passphrase: Passphrase | None = None,
    *,
    overwrite: bool = False,
    cost: ScryptCost | None = None,
) -> None:
    """Write the identity file for identity to path, readable and writable by its owner only
    (mode 0600). An existing file raises FileExistsError unless overwrite is true; then the
    new file replaces it atomically, and a symbolic link at path is followed: the file it
    names is replaced and the link kept. When overwriting a protected identity file with a
    passphrase and no cost, the file's own cost is kept if it is stronger than DEFAULT_COST
    (ScryptCost.at_least)."""
    if not overwrite and os.path.lexists(path):  # before the scrypt work; O_EXCL still decides
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.fspath(path))
    if overwrite and passphrase is not None and cost is None:
        cost = DEFAULT_COST
        existing = _stored_cost(path)
        if existing is not None:
            cost = existing.at_least(cost)
    data = dump_identity(identity, passphrase, cost=cost).encode("ascii")
    if overwrite:
        _private_files.replace(path, data)
    else:
        _private_files.create(path, data)


def _read(path: PathLike) -> bytes:
    with open(path, "rb") as f:
        data = f.read(MAX_FILE + 1)
    if len(data) > MAX_FILE:
        raise KeyFileError(f"{os.fspath(path)}: too large for a key file")
    return data


def _stored_cost(path: PathLike) -> ScryptCost | None:
    """The scrypt cost of the identity file at path; None when there is none to read."""
    if not os.path.isfile(path):  # never open a FIFO or a device just to look
        return None
    try:
        return inspect_identity(_read(path)).cost
    except (OSError, KeyFileError):
        return None


def read_identity(path: PathLike, passphrase: Passphrase | None = None) -> Identity:
    """Read the identity stored at path (any text load_identity accepts)."""
    return load_identity(_read(path), passphrase)


def change_passphrase(
    path: PathLike,
    old: Passphrase | None,
    new: Passphrase | None,
    *,
    cost: ScryptCost | None = None,
) -> None:
    """Re-protect the identity at path under a new passphrase (None: store it unprotected),
    with a fresh salt and the given cost; when cost is None, the file's own cost or
    DEFAULT_COST, whichever is stronger. The file (the one a symbolic link at path names) is
    replaced atomically with mode 0600. Raises PassphraseError when old is wrong or new
    empty. A v1 wrapped blob, even under the empty password, becomes an identity file."""
    identity = _load(_read(path), old, empty_v1_password=True)
    write_identity(path, identity, new, overwrite=True, cost=cost)
