"""ML-KEM keys that are safe to store and move.

- Identity files: a text file holding an ML-KEM key pair (its 64-byte seed d || z where
  known), optionally protected by a passphrase through scrypt (RFC 7914) with the cost
  stored in the file. The layout is documented in docs/keys.md.
- Key helpers: the public key inside a secret key, the level from a length, fingerprints.
- Standard formats: SubjectPublicKeyInfo (RFC 5280) and PKCS#8 / OneAsymmetricKey
  (RFC 5958) for ML-KEM with the NIST algorithm identifiers (RFC 9935), in DER and PEM.

Everything here is built on the public names of the core: key generation, encapsulation and
AES-256-GCM sealing stay in the engine. Python adds scrypt (hashlib) for the work factor,
SHA3-256 (hashlib) for fingerprints, key checks and the checksum of unprotected files, and
the formats around them.
"""

from __future__ import annotations

import errno
import hashlib
import hmac
import os
import re
import secrets
import unicodedata
from dataclasses import dataclass
from typing import Literal

from _korvix_core import (
    DecryptionError,
    InvalidParameterError,
    KeyPair,
    KeySerializationError,
    KorvixError,
    SecurityLevel,
    decrypt_hybrid,
    encrypt_hybrid,
    generate_keypair_deterministic,
    load_secret_key_pem,
    load_secret_key_raw,
)

from . import _der, _private_files
from ._der import DerError
from ._public_keys import read_public_key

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
]

Passphrase = str | bytes
"""A passphrase: text is taken as the UTF-8 of its Unicode NFC form, bytes as they are."""
PathLike = str | os.PathLike[str]
"""A file system path."""


class KeyFileError(KorvixError):
    """A key file or key text that cannot be read: damaged, truncated, edited or of an
    unknown format."""


class PassphraseError(KeyFileError):
    """A wrong or missing passphrase, or an empty one where a new passphrase is set. A wrong
    passphrase cannot be told apart from an edit of the protected file."""


class KeyFormatError(KeyFileError):
    """A DER or PEM key (SubjectPublicKeyInfo, PKCS#8) that does not have the exact shape."""


# --- levels and sizes ----------------------------------------------------------------------


@dataclass(frozen=True)
class _Level:
    """One FIPS 203 parameter set: its sizes (Table 3) and its NIST algorithm identifier."""

    level: SecurityLevel
    name: str
    k: int
    capsule_size: int
    oid: str

    @property
    def public_key_size(self) -> int:  # ek: 384k + 32
        return 384 * self.k + 32

    @property
    def secret_key_size(self) -> int:  # dk: 768k + 96
        return 768 * self.k + 96


_LEVELS = (
    _Level(SecurityLevel.ML_KEM_512, "ML-KEM-512", 2, 768, "2.16.840.1.101.3.4.4.1"),
    _Level(SecurityLevel.ML_KEM_768, "ML-KEM-768", 3, 1088, "2.16.840.1.101.3.4.4.2"),
    _Level(SecurityLevel.ML_KEM_1024, "ML-KEM-1024", 4, 1568, "2.16.840.1.101.3.4.4.3"),
)
_SEED_SIZE = 64  # d || z, FIPS 203 Algorithm 16
_GCM_OVERHEAD = 12 + 16  # Transit Package nonce and tag


def _level(level: object) -> _Level:
    if not isinstance(level, SecurityLevel):
        raise TypeError(f"level must be a SecurityLevel, not {type(level).__name__}")
    return next(p for p in _LEVELS if p.level == level)


def _by_size(data: bytes, size: str, what: str) -> _Level:
    for p in _LEVELS:
        if len(data) == getattr(p, size):
            return p
    sizes = ", ".join(str(getattr(p, size)) for p in _LEVELS)
    raise InvalidParameterError(f"{what} of {len(data)} bytes fits no ML-KEM level ({sizes})")


def level_from_public_key(public_key: bytes) -> SecurityLevel:
    """The level whose encapsulation key has this length (800, 1184 or 1568 bytes)."""
    return _by_size(public_key, "public_key_size", "public key").level


def level_from_secret_key(secret_key: bytes) -> SecurityLevel:
    """The level whose decapsulation key has this length (1632, 2400 or 3168 bytes)."""
    return _by_size(secret_key, "secret_key_size", "secret key").level


def level_from_capsule(capsule: bytes) -> SecurityLevel:
    """The level whose capsule (ML-KEM ciphertext) has this length (768, 1088 or 1568)."""
    return _by_size(capsule, "capsule_size", "capsule").level


def level_from_package(package: bytes) -> SecurityLevel:
    """The level of a Transit Package (capsule || nonce || tag || ciphertext) when its length
    allows only one: below 1116 bytes only ML-KEM-512 fits; longer packages are ambiguous
    and raise InvalidParameterError, as do packages shorter than the smallest (796 bytes)."""
    fits = [p for p in _LEVELS if len(package) >= p.capsule_size + _GCM_OVERHEAD]
    if len(fits) != 1:
        reason = "too short for any level" if not fits else "ambiguous: several levels fit"
        raise InvalidParameterError(f"Transit Package of {len(package)} bytes: {reason}")
    return fits[0].level


def public_key_from_secret_key(secret_key: bytes) -> bytes:
    """The encapsulation key inside a decapsulation key: FIPS 203 lays out
    dk = dk_pke (384k) || ek (384k + 32) || H(ek) (32) || z (32)."""
    p = _by_size(secret_key, "secret_key_size", "secret key")
    return secret_key[384 * p.k : 768 * p.k + 32]


def fingerprint(public_key: bytes) -> str:
    """The short fingerprint that repr(KeyPair) shows: the first 8 bytes of SHA3-256 of the
    public key, in lowercase hexadecimal."""
    return hashlib.sha3_256(public_key).hexdigest()[:16]


def _key_problem(p: _Level, public_key: bytes, secret_key: bytes, seed: bytes | None) -> str | None:
    """Why these keys do not belong together at level p, or None when they do."""
    if len(public_key) != p.public_key_size:
        return f"public key is {len(public_key)} bytes, {p.name} needs {p.public_key_size}"
    if len(secret_key) != p.secret_key_size:
        return f"secret key is {len(secret_key)} bytes, {p.name} needs {p.secret_key_size}"
    if secret_key[384 * p.k : 768 * p.k + 32] != public_key:
        return "the public key does not match the secret key"
    # FIPS 203 section 7.3, decapsulation key check: the stored H(ek) must be the hash of ek.
    stored_hash = secret_key[768 * p.k + 32 : 768 * p.k + 64]
    if not hmac.compare_digest(hashlib.sha3_256(public_key).digest(), stored_hash):
        return "the secret key fails the FIPS 203 hash check H(ek)"
    if seed is not None:
        if len(seed) != _SEED_SIZE:
            return f"seed is {len(seed)} bytes, it must be {_SEED_SIZE} (d || z)"
        derived = generate_keypair_deterministic(seed[:32], seed[32:], p.level).secret_key
        if not hmac.compare_digest(derived, secret_key):
            return "the seed does not derive this secret key"
    return None


# --- identities ----------------------------------------------------------------------------


@dataclass(frozen=True, repr=False, eq=False)
class Identity:
    """An ML-KEM key pair with its level, and its 64-byte seed d || z when known.

    Construction checks that the pieces belong together (lengths, the public key inside the
    secret key, the FIPS 203 hash check, and the seed's derivation) and raises ValueError
    otherwise. The repr shows the level and fingerprint, never secret material. Identities
    compare equal when their keys and seeds do; they are not hashable.

    Attributes:
        level: The ML-KEM parameter set.
        public_key: The encapsulation key ek.
        secret_key: The decapsulation key dk, as the core's functions take it.
        seed: The 64-byte seed d || z the keys derive from, or None when it is not known.
    """

    level: SecurityLevel
    public_key: bytes
    secret_key: bytes
    seed: bytes | None = None

    def __post_init__(self) -> None:
        problem = _key_problem(_level(self.level), self.public_key, self.secret_key, self.seed)
        if problem is not None:
            raise ValueError(problem)

    @property
    def fingerprint(self) -> str:
        """As repr(KeyPair) shows it: the first 8 bytes of SHA3-256(public key), hex."""
        return fingerprint(self.public_key)

    def __repr__(self) -> str:
        seed = "known" if self.seed is not None else "unknown"
        return f"Identity(level={_level(self.level).name}, fp={self.fingerprint}, seed={seed})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Identity):
            return NotImplemented
        return (
            int(self.level) == int(other.level)
            and hmac.compare_digest(self.secret_key, other.secret_key)
            and (self.seed is None) == (other.seed is None)
            and hmac.compare_digest(self.seed or b"", other.seed or b"")
        )



def identity_from_seed(seed: bytes, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> Identity:
    """The identity derived from a 64-byte seed d || z (FIPS 203 ML-KEM.KeyGen_internal)."""
    if len(seed) != _SEED_SIZE:
        raise ValueError(f"seed is {len(seed)} bytes, it must be {_SEED_SIZE} (d || z)")
    pair = generate_keypair_deterministic(seed[:32], seed[32:], level)
    # The engine has just derived these keys from the seed: skip deriving them again in
    # Identity's checks.
    identity = object.__new__(Identity)
    fields = {
        "level": level,
        "public_key": pair.public_key,
        "secret_key": pair.secret_key,
        "seed": bytes(seed),
    }
    for name, value in fields.items():
        object.__setattr__(identity, name, value)
    return identity


def identity_from_secret_key(secret_key: bytes) -> Identity:
    """The identity of a decapsulation key; the level follows from its length, the public
    key is the one inside it. The seed is not known."""
    level = level_from_secret_key(secret_key)
    return Identity(level, public_key_from_secret_key(secret_key), bytes(secret_key))


def generate_identity(level: SecurityLevel = SecurityLevel.ML_KEM_768) -> Identity:
    """A new identity from 64 bytes of the operating system's random generator, kept as its
    seed so that it can be written in the compact PKCS#8 seed form."""
    return identity_from_seed(secrets.token_bytes(_SEED_SIZE), level)


# --- scrypt cost ---------------------------------------------------------------------------

_MAX_MEMORY = 1 << 30  # refuse files that ask for more than 1 GiB per guess
_MAX_P = 16


@dataclass(frozen=True)
class ScryptCost:
    """scrypt cost parameters (RFC 7914): n the CPU/memory cost (a power of two), r the block
    size, p the parallelism. One guess needs about 128 * r * n bytes of memory."""

    n: int
    r: int
    p: int

    def __post_init__(self) -> None:
        for name in ("n", "r", "p"):
            if type(getattr(self, name)) is not int:
                raise TypeError(f"scrypt {name} must be an int")
        if self.n < 2 or self.n & (self.n - 1):
            raise ValueError(f"scrypt n must be a power of two of at least 2, not {self.n}")
        if self.r < 1 or not 1 <= self.p <= _MAX_P:
            raise ValueError(f"scrypt r must be at least 1 and p between 1 and {_MAX_P}")
        if self.memory > _MAX_MEMORY:
            raise ValueError(
                f"scrypt cost needs {self.memory} bytes, more than the {_MAX_MEMORY} allowed"
            )

    @property
    def memory(self) -> int:
        """Bytes of memory one evaluation needs (the 128 * r * n table)."""
        return 128 * self.r * self.n

    @property
    def maxmem(self) -> int:
        """The memory limit to hand hashlib.scrypt: the table, the p blocks and some slack."""
        return 128 * self.r * (self.n + self.p + 2) + (1 << 20)


DEFAULT_COST = ScryptCost(n=1 << 16, r=8, p=1)
"""The cost of new passphrases: 64 MiB and, on a current x86-64 core, about 0.2 s per guess."""


# --- identity file text --------------------------------------------------------------------

_BEGIN = "-----BEGIN KORVIX IDENTITY-----"
_END = "-----END KORVIX IDENTITY-----"
_V1_LABEL = "ENCRYPTED ML-KEM PRIVATE KEY"
_V1_MAGIC = b"KXPK"
_KDF_CONTEXT = b"korvix identity v1 scrypt\n"
_CHECKSUM_CONTEXT = b"korvix identity v1 checksum\n"
_CHECKSUM_SIZE = 32
_SALT_SIZE = 16
_MAX_FILE = 1 << 16  # an identity file is at most a few KiB
_NUMBER = r"([1-9][0-9]{0,9})"
_PROTECTION = re.compile(rf"Protection: scrypt N={_NUMBER} r={_NUMBER} p={_NUMBER}")


@dataclass(frozen=True)
class IdentityInfo:
    """What an identity file says without its passphrase.

    Attributes:
        level: The ML-KEM parameter set.
        public_key: The encapsulation key as the file states it (authenticated only when a
            protected file is loaded with its passphrase).
        has_seed: Whether the file holds the 64-byte seed rather than the expanded key.
        cost: The scrypt cost of a protected file; None when it is not protected.
        salt: The 16-byte scrypt salt of a protected file, else None.
    """

    level: SecurityLevel
    public_key: bytes
    has_seed: bool
    cost: ScryptCost | None
    salt: bytes | None


@dataclass(frozen=True)
class _Parsed:
    info: IdentityInfo
    header: str
    payload: bytes  # the secret, sealed when protected


def _header(p: _Level, has_seed: bool, cost: ScryptCost | None, salt: bytes | None) -> str:
    lines = [
        _BEGIN,
        "Version: 1",
        f"Level: {p.name}",
        f"Secret: {'seed' if has_seed else 'expanded'}",
    ]
    if cost is None or salt is None:
        lines.append("Protection: none")
    else:
        lines.append(f"Protection: scrypt N={cost.n} r={cost.r} p={cost.p}")
        lines.append("Salt: " + _der.b64_lines(salt)[0])
    return "".join(line + "\n" for line in lines)


def _checksum(header: str, body: bytes) -> bytes:
    """The SHA3-256 that ends an unprotected file's body: it detects damage (a changed z,
    for one, would otherwise go unnoticed), not deliberate edits."""
    return hashlib.sha3_256(_CHECKSUM_CONTEXT + header.encode("ascii") + body).digest()


def _passphrase_bytes(passphrase: object) -> bytes:
    """A passphrase as scrypt's input: bytes as given, text as UTF-8 of its NFC form (so the
    same words typed on different systems give the same bytes)."""
    if isinstance(passphrase, str):
        return unicodedata.normalize("NFC", passphrase).encode("utf-8")
    if isinstance(passphrase, bytes):
        return passphrase
    raise TypeError(f"passphrase must be str or bytes, not {type(passphrase).__name__}")


def _wrapping_pair(
    passphrase: bytes, header: str, public_key: bytes, p: _Level, cost: ScryptCost
) -> KeyPair:
    """The key pair that seals an identity's secret: its seed d || z is scrypt of the
    passphrase, salted with the whole header (salt, cost, level, kind) and the public key,
    so that editing any of them changes the pair and the sealed secret no longer opens."""
    seed = hashlib.scrypt(
        passphrase,
        salt=_KDF_CONTEXT + header.encode("ascii") + public_key,
        n=cost.n,
        r=cost.r,
        p=cost.p,
        maxmem=cost.maxmem,
        dklen=_SEED_SIZE,
    )
    return generate_keypair_deterministic(seed[:32], seed[32:], p.level)


def dump_identity(
    identity: Identity, passphrase: Passphrase | None = None, *, cost: ScryptCost | None = None
) -> str:
    """The identity file text. With a passphrase, the secret (seed, or expanded key when the
    seed is unknown) is sealed with the core's AES-256-GCM under a key pair derived from the
    passphrase by scrypt at the given cost (DEFAULT_COST when None). An empty passphrase is
    refused with PassphraseError."""
    p = _level(identity.level)
    secret = identity.seed if identity.seed is not None else identity.secret_key
    if passphrase is None:
        if cost is not None:
            raise ValueError("a scrypt cost applies only with a passphrase")
        header = _header(p, identity.seed is not None, None, None)
        body = identity.public_key + secret
        body += _checksum(header, body)
    else:
        pw = _passphrase_bytes(passphrase)
        if not pw:
            raise PassphraseError(
                "an empty passphrase is refused; pass None to store the key unprotected"
            )
        cost = DEFAULT_COST if cost is None else cost
        header = _header(p, identity.seed is not None, cost, secrets.token_bytes(_SALT_SIZE))
        wrap = _wrapping_pair(pw, header, identity.public_key, p, cost)
        body = identity.public_key + encrypt_hybrid(wrap.public_key, secret, p.level)
    return header + "\n" + "".join(line + "\n" for line in _der.b64_lines(body)) + _END + "\n"


def _as_text(text: object) -> str:
    if isinstance(text, bytes):
        try:
            return text.decode("ascii")
        except UnicodeDecodeError:
            raise KeyFileError("a key file is ASCII text; this one is not") from None
    if isinstance(text, str):
        return text
    raise TypeError(f"key text must be str or bytes, not {type(text).__name__}")


def _parse_header(lines: list[str]) -> tuple[_Level, bool, ScryptCost | None, bytes | None]:
    if not lines or not lines[0].startswith("Version: "):
        raise KeyFileError("identity file: 'Version:' line missing")
    if lines[0] != "Version: 1":
        raise KeyFileError(f"identity file: unsupported {lines[0]!r}")
    expected = 4 if len(lines) > 3 and lines[3] == "Protection: none" else 5
    if len(lines) != expected:
        raise KeyFileError(f"identity file: {len(lines)} header lines, expected {expected}")
    level = next((p for p in _LEVELS if lines[1] == f"Level: {p.name}"), None)
    if level is None:
        raise KeyFileError(f"identity file: unknown level line {lines[1]!r}")
    if lines[2] not in ("Secret: seed", "Secret: expanded"):
        raise KeyFileError(f"identity file: unknown secret line {lines[2]!r}")
    if expected == 4:
        return level, lines[2] == "Secret: seed", None, None
    match = _PROTECTION.fullmatch(lines[3])
    if match is None:
        raise KeyFileError(f"identity file: unknown protection line {lines[3]!r}")
    try:
        cost = ScryptCost(*(int(g) for g in match.groups()))
    except ValueError as e:
        raise KeyFileError(f"identity file: {e}") from None
    if not lines[4].startswith("Salt: "):
        raise KeyFileError("identity file: 'Salt:' line missing")
    try:
        salt = _der.b64_join([lines[4][len("Salt: ") :]], "salt")
    except DerError as e:
        raise KeyFileError(f"identity file: {e}") from None
    if len(salt) != _SALT_SIZE:
        raise KeyFileError(f"identity file: salt is {len(salt)} bytes, expected {_SALT_SIZE}")
    return level, lines[2] == "Secret: seed", cost, salt


def _parse(text: str) -> _Parsed:
    if len(text) > _MAX_FILE:
        raise KeyFileError("identity file is too large")
    lines = _der.text_lines(text)
    if lines[0] != _BEGIN:
        raise KeyFileError(f"not an identity file: the first line must be {_BEGIN!r}")
    if lines[-1] != _END:
        raise KeyFileError(f"identity file truncated: the last line must be {_END!r}")
    if "" not in lines:
        raise KeyFileError("identity file: no blank line after the header")
    blank = lines.index("")
    p, has_seed, cost, salt = _parse_header(lines[1:blank])
    try:
        body = _der.b64_join(lines[blank + 1 : -1], "identity file")
    except DerError as e:
        raise KeyFileError(str(e)) from None
    secret_size = _SEED_SIZE if has_seed else p.secret_key_size
    extra = _CHECKSUM_SIZE if cost is None else p.capsule_size + _GCM_OVERHEAD
    expected = p.public_key_size + secret_size + extra
    if len(body) != expected:
        raise KeyFileError(f"identity file: body is {len(body)} bytes, {p.name} needs {expected}")
    header = _header(p, has_seed, cost, salt)
    if cost is None:
        body, check = body[:-_CHECKSUM_SIZE], body[-_CHECKSUM_SIZE:]
        if not hmac.compare_digest(check, _checksum(header, body)):
            raise KeyFileError("identity file is damaged: its checksum does not match")
    public_key = body[: p.public_key_size]
    info = IdentityInfo(p.level, public_key, has_seed, cost, salt)
    return _Parsed(info, header, body[p.public_key_size :])


def inspect_identity(text: str | bytes) -> IdentityInfo:
    """The level, public key, seed flag and protection of an identity file, without its
    passphrase. The public key of a protected file is authenticated only when the file is
    loaded with its passphrase."""
    return _parse(_as_text(text)).info


def identity_is_protected(text: str | bytes) -> bool:
    """Whether loading this key needs a passphrase: a protected identity file or a v1
    wrapped blob (raw or PEM); an unprotected identity file or a PKCS#8 key does not."""
    if isinstance(text, bytes) and text[:4] == _V1_MAGIC:
        return True
    text = _as_text(text)
    label = _der.pem_label(text)
    if label == _V1_LABEL:
        return True
    if label == "PRIVATE KEY":
        return False
    return _parse(text).info.cost is not None


def _load_v1(blob: bytes | str, passphrase: Passphrase | None) -> Identity:
    """A secret key exported by KeyPair.export_secret_key_raw (bytes) or _pem (text): the
    v1 wrapped blob."""
    if passphrase is None:
        raise PassphraseError("a v1 wrapped secret key needs its password")
    password = _passphrase_bytes(passphrase)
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
    passphrase and KeyFileError for anything damaged."""
    if isinstance(text, bytes) and text[:4] == _V1_MAGIC:
        return _load_v1(text, passphrase)
    text = _as_text(text)
    label = _der.pem_label(text)
    if label == _V1_LABEL:
        return _load_v1(text, passphrase)
    if label == "PRIVATE KEY":
        return identity_from_pkcs8(text)
    parsed = _parse(text)
    info = parsed.info
    p = _level(info.level)
    secret = parsed.payload
    if info.cost is not None:
        if passphrase is None:
            raise PassphraseError("this identity file is protected: a passphrase is needed")
        wrap = _wrapping_pair(
            _passphrase_bytes(passphrase), parsed.header, info.public_key, p, info.cost
        )
        try:
            secret = decrypt_hybrid(secret, wrap.secret_key, p.level)
        except DecryptionError:
            raise PassphraseError("wrong passphrase, or the identity file was altered") from None
    try:
        if info.has_seed:
            identity = identity_from_seed(secret, p.level)
            if identity.public_key != info.public_key:
                raise ValueError("the public key does not match the seed")
            return identity
        return Identity(p.level, info.public_key, secret)
    except ValueError as e:
        raise KeyFileError(f"identity file: {e}") from None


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
    new file replaces it atomically."""
    if not overwrite and os.path.lexists(path):  # before the scrypt work; O_EXCL still decides
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.fspath(path))
    data = dump_identity(identity, passphrase, cost=cost).encode("ascii")
    if overwrite:
        _private_files.replace(path, data)
    else:
        _private_files.create(path, data)


def read_identity(path: PathLike, passphrase: Passphrase | None = None) -> Identity:
    """Read the identity stored at path (any text load_identity accepts)."""
    with open(path, "rb") as f:
        data = f.read(_MAX_FILE + 1)
    if len(data) > _MAX_FILE:
        raise KeyFileError(f"{os.fspath(path)}: too large for a key file")
    return load_identity(data, passphrase)


def change_passphrase(
    path: PathLike,
    old: Passphrase | None,
    new: Passphrase | None,
    *,
    cost: ScryptCost | None = None,
) -> None:
    """Re-protect the identity at path under a new passphrase (None: store it unprotected),
    with a fresh salt and the given cost (DEFAULT_COST when None); the file is replaced
    atomically and keeps mode 0600. Raises PassphraseError when old is wrong or new empty."""
    identity = read_identity(path, old)
    write_identity(path, identity, new, overwrite=True, cost=cost)


# --- SubjectPublicKeyInfo and PKCS#8 -------------------------------------------------------

_OIDS = {p.name: _der.encode_oid(p.oid) for p in _LEVELS}
PrivateKeyForm = Literal["seed", "expanded", "both"]
"""The RFC 9935 forms of an ML-KEM private key in PKCS#8: the 64-byte seed, the expanded
decapsulation key, or both."""


def _der_input(data: object, label: str) -> bytes:
    """DER bytes as given, or the DER inside a PEM text (str, or bytes that start like one)."""
    if isinstance(data, bytes) and data.lstrip()[:11] == b"-----BEGIN ":
        try:
            data = data.decode("ascii")
        except UnicodeDecodeError:
            raise DerError(f"{label}: PEM text must be ASCII") from None
    if isinstance(data, str):
        return _der.pem_decode(data, label)
    if isinstance(data, bytes):
        return data
    raise TypeError(f"key must be DER bytes or PEM text, not {type(data).__name__}")


def _algorithm(content: bytes) -> _Level:
    """The level named by the content of an AlgorithmIdentifier: one of the three ML-KEM
    object identifiers and no parameters (RFC 9935 section 3)."""
    _, end = _der.read_element(content, 0, _der.OID, "algorithm identifier")
    if end != len(content):
        raise DerError("algorithm identifier: parameters must be absent")
    for p in _LEVELS:
        if content == _OIDS[p.name]:
            return p
    raise DerError(f"algorithm identifier: not an ML-KEM object identifier ({content[2:].hex()})")


def public_key_to_spki_der(public_key: bytes) -> bytes:
    """SubjectPublicKeyInfo DER of an ML-KEM public key (the level follows from its length)."""
    p = _by_size(public_key, "public_key_size", "public key")
    return _der.sequence(
        _der.sequence(_OIDS[p.name]), _der.tlv(_der.BIT_STRING, b"\x00" + public_key)
    )


def public_key_to_spki_pem(public_key: bytes) -> str:
    """The 'PUBLIC KEY' PEM of public_key_to_spki_der."""
    return _der.pem_encode("PUBLIC KEY", public_key_to_spki_der(public_key))


def public_key_from_spki(data: bytes | str) -> tuple[SecurityLevel, bytes]:
    """The level and public key of an ML-KEM SubjectPublicKeyInfo, DER or 'PUBLIC KEY' PEM.
    Raises KeyFormatError for anything but the exact shape."""
    try:
        der = _der_input(data, "PUBLIC KEY")
        algorithm, bits = _der.read_sequence(
            der, (_der.SEQUENCE, _der.BIT_STRING), "SubjectPublicKeyInfo"
        )
        p = _algorithm(algorithm)
        if bits[:1] != b"\x00":
            raise DerError(
                "subjectPublicKey: a BIT STRING of whole bytes must start with 0 unused bits"
            )
        public_key = bits[1:]
        if len(public_key) != p.public_key_size:
            raise DerError(
                f"subjectPublicKey: {len(public_key)} bytes, {p.name} needs {p.public_key_size}"
            )
    except DerError as e:
        raise KeyFormatError(str(e)) from None
    return p.level, public_key


def identity_to_pkcs8_der(identity: Identity, form: PrivateKeyForm = "seed") -> bytes:
    """PKCS#8 (OneAsymmetricKey version 0) DER of the identity, with the private key in one
    of the RFC 9935 forms: "seed" ([0] 64 bytes, needs the seed), "expanded" (the
    decapsulation key) or "both"."""
    p = _level(identity.level)
    if form != "expanded" and identity.seed is None:
        raise ValueError(
            f"the seed of this identity is unknown: form {form!r} is impossible, use 'expanded'"
        )
    if form == "seed":
        assert identity.seed is not None
        key = _der.tlv(_der.CONTEXT_0, identity.seed)
    elif form == "expanded":
        key = _der.tlv(_der.OCTET_STRING, identity.secret_key)
    elif form == "both":
        assert identity.seed is not None
        key = _der.sequence(
            _der.tlv(_der.OCTET_STRING, identity.seed),
            _der.tlv(_der.OCTET_STRING, identity.secret_key),
        )
    else:
        raise ValueError(f"form must be 'seed', 'expanded' or 'both', not {form!r}")
    return _der.sequence(
        _der.tlv(_der.INTEGER, b"\x00"),
        _der.sequence(_OIDS[p.name]),
        _der.tlv(_der.OCTET_STRING, key),
    )


def identity_to_pkcs8_pem(identity: Identity, form: PrivateKeyForm = "seed") -> str:
    """The 'PRIVATE KEY' PEM of identity_to_pkcs8_der. It is not encrypted: protect it by
    other means, or use an identity file with a passphrase."""
    return _der.pem_encode("PRIVATE KEY", identity_to_pkcs8_der(identity, form))


def _private_key(p: _Level, key: bytes) -> Identity:
    """The identity in an RFC 9935 ML-KEM private key CHOICE; the seed, when present, is
    authoritative, and an expanded key beside it must be the one it derives."""
    seed: bytes | None = None
    expanded: bytes | None = None
    if key[:1] == bytes([_der.CONTEXT_0]):
        seed = _der.read_only(key, _der.CONTEXT_0, "seed")
    elif key[:1] == bytes([_der.OCTET_STRING]):
        expanded = _der.read_only(key, _der.OCTET_STRING, "expandedKey")
    elif key[:1] == bytes([_der.SEQUENCE]):
        seed, expanded = _der.read_sequence(key, (_der.OCTET_STRING, _der.OCTET_STRING), "both")
    else:
        raise DerError("privateKey: neither seed, expandedKey nor both")
    if seed is not None and len(seed) != _SEED_SIZE:
        raise DerError(f"seed: {len(seed)} bytes, it must be {_SEED_SIZE}")
    if expanded is not None and len(expanded) != p.secret_key_size:
        raise DerError(f"expandedKey: {len(expanded)} bytes, {p.name} needs {p.secret_key_size}")
    try:
        if seed is None:
            assert expanded is not None
            return Identity(p.level, expanded[384 * p.k : 768 * p.k + 32], expanded)
        identity = identity_from_seed(seed, p.level)
    except ValueError as e:
        raise DerError(f"expandedKey: {e}") from None
    if expanded is not None and not hmac.compare_digest(expanded, identity.secret_key):
        raise DerError("both: the expanded key is not the one the seed derives")
    return identity


def identity_from_pkcs8(data: bytes | str) -> Identity:
    """The identity in an ML-KEM PKCS#8 private key, DER or 'PRIVATE KEY' PEM, in any of the
    three RFC 9935 forms; keys are regenerated from the seed where there is one. Raises
    KeyFormatError for anything but the exact shape."""
    try:
        der = _der_input(data, "PRIVATE KEY")
        version, algorithm, key = _der.read_sequence(
            der, (_der.INTEGER, _der.SEQUENCE, _der.OCTET_STRING), "PrivateKeyInfo"
        )
        if version != b"\x00":
            raise DerError(f"PrivateKeyInfo: version must be 0 (v1), found {version.hex()}")
        return _private_key(_algorithm(algorithm), key)
    except DerError as e:
        raise KeyFormatError(str(e)) from None
