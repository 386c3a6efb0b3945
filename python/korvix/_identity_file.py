"""korvix's identity file: an ML-KEM key pair as text, optionally protected by a passphrase.

The format (docs/keys.md gives the layout): a BEGIN line, a header of ``Name: value`` lines
(version, level, seed or expanded key, protection, salt), a blank line, the body in Base64 and
an END line. The body is the public key and the secret (the 64-byte seed d || z where known);
unprotected, a SHA3-256 checksum follows; protected, the secret is sealed with the core's
AES-256-GCM hybrid encryption under a key pair whose seed is scrypt (RFC 7914) of the
passphrase, at the cost the header states, salted with the header and the public key.

Pure text and bytes: reading and writing files is korvix.keys' work, which re-exports the
public names here.
"""

from __future__ import annotations

import os

from _korvix_core import (
    DecryptionError,
    KeyPair,
    SecurityLevel,
    decrypt_hybrid,
    encrypt_hybrid,
    generate_keypair_deterministic,
)

from . import _der
from ._der import DerError
from ._frozen import Frozen
from ._identity import GCM_OVERHEAD, SEED_SIZE, Identity, KeyFileError, identity_from_seed
from ._levels import LEVELS, Level, by_level

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Final

Passphrase = str | bytes  # korvix.keys.Passphrase, documented there


class PassphraseError(KeyFileError):
    """A wrong or missing passphrase, or an empty one where a new passphrase is set. A wrong
    passphrase cannot be told apart from an edit of the protected file."""



# --- scrypt cost ---------------------------------------------------------------------------

# Bounds on what a file may ask of its reader, checked before any scrypt work. The largest
# table allowed, n = 2^20 with r = 8, needs 1 GiB; with its p blocks it needs a few KiB more,
# hence the MiB of room.
_MAX_MEMORY = (1 << 30) + (1 << 20)
_MAX_WORK = 1 << 23  # n * r * p: 2^20 * 8, four times the default, seconds of one core
_MAX_P = 16


class ScryptCost(Frozen):
    """scrypt cost parameters (RFC 7914): n the CPU/memory cost (a power of two), r the block
    size, p the parallelism. One guess allocates 128 * r * (n + p + 2) bytes and does work
    proportional to n * r * p. Costs beyond the bounds of docs/keys.md raise ValueError."""

    __slots__ = ("n", "r", "p")
    __match_args__ = ("n", "r", "p")
    n: Final[int]
    r: Final[int]
    p: Final[int]

    def __init__(self, n: int, r: int, p: int) -> None:
        self.n = n
        self.r = r
        self.p = p
        for name in ("n", "r", "p"):
            if type(getattr(self, name)) is not int:
                raise TypeError(f"scrypt {name} must be an int")
        if self.n < 2 or self.n & (self.n - 1):
            raise ValueError(f"scrypt n must be a power of two of at least 2, not {self.n}")
        if self.r < 1 or not 1 <= self.p <= _MAX_P:
            raise ValueError(f"scrypt r must be at least 1 and p between 1 and {_MAX_P}")
        if self.n.bit_length() > 16 * self.r:  # RFC 7914: n < 2^(128 * r / 8)
            raise ValueError(f"scrypt n must be below 2^{16 * self.r} when r is {self.r}")
        if self.memory > _MAX_MEMORY:
            raise ValueError(
                f"scrypt cost needs {self.memory} bytes of memory, more than the"
                f" {_MAX_MEMORY} allowed"
            )
        if self.work > _MAX_WORK:
            raise ValueError(
                f"scrypt cost n*r*p = {self.work} is more work than the {_MAX_WORK} allowed"
            )

    @property
    def memory(self) -> int:
        """Bytes one evaluation allocates: the 128 * r * n table and the p blocks of 128 * r
        bytes, with two more blocks of working space."""
        return 128 * self.r * (self.n + self.p + 2)

    @property
    def work(self) -> int:
        """n * r * p, which the time of one evaluation is proportional to."""
        return self.n * self.r * self.p

    @property
    def maxmem(self) -> int:
        """The memory limit to hand hashlib.scrypt: the allocation and some slack."""
        return self.memory + (1 << 20)

    def at_least(self, other: ScryptCost) -> ScryptCost:
        """This cost when it is at least other in both memory and work, else other."""
        if self.memory >= other.memory and self.work >= other.work:
            return self
        return other


DEFAULT_COST = ScryptCost(n=1 << 18, r=8, p=1)
"""The cost of new passphrases: 256 MiB per guess, and four times the work of the earlier
default n = 2^16 (which files may still use)."""


# --- identity file text --------------------------------------------------------------------

_BEGIN = "-----BEGIN KORVIX IDENTITY-----"
_END = "-----END KORVIX IDENTITY-----"
_KDF_CONTEXT = b"korvix identity v1 scrypt\n"
_CHECKSUM_CONTEXT = b"korvix identity v1 checksum\n"
_CHECKSUM_SIZE = 32
_SALT_SIZE = 16
MAX_FILE = 1 << 16  # an identity file is at most a few KiB
_NUMBER = r"([1-9][0-9]{0,9})"
_PROTECTION = rf"Protection: scrypt N={_NUMBER} r={_NUMBER} p={_NUMBER}"  # re's cache keeps it


class IdentityInfo(Frozen):
    """What an identity file says without its passphrase.

    Attributes:
        level: The ML-KEM parameter set.
        public_key: The encapsulation key as the file states it (authenticated only when a
            protected file is loaded with its passphrase).
        has_seed: Whether the file holds the 64-byte seed rather than the expanded key.
        cost: The scrypt cost of a protected file; None when it is not protected.
        salt: The 16-byte scrypt salt of a protected file, else None.
    """

    __slots__ = ("level", "public_key", "has_seed", "cost", "salt")
    __match_args__ = ("level", "public_key", "has_seed", "cost", "salt")
    level: Final[SecurityLevel]
    public_key: Final[bytes]
    has_seed: Final[bool]
    cost: Final[ScryptCost | None]
    salt: Final[bytes | None]

    def __init__(self, level: SecurityLevel, public_key: bytes, has_seed: bool,
                 cost: ScryptCost | None, salt: bytes | None) -> None:
        self.level = level
        self.public_key = public_key
        self.has_seed = has_seed
        self.cost = cost
        self.salt = salt


class _Parsed:
    __slots__ = ("info", "header", "payload")

    def __init__(self, info: IdentityInfo, header: str, payload: bytes) -> None:
        self.info = info
        self.header = header
        self.payload = payload  # the secret, sealed when protected


def _header(p: Level, has_seed: bool, cost: ScryptCost | None, salt: bytes | None) -> str:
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
    import hashlib

    return hashlib.sha3_256(_CHECKSUM_CONTEXT + header.encode("ascii") + body).digest()


def passphrase_bytes(passphrase: object) -> bytes:
    """A passphrase as scrypt's input: bytes as given, text as UTF-8 of its NFC form (so the
    same words typed on different systems give the same bytes)."""
    if isinstance(passphrase, str):
        import unicodedata

        try:
            return unicodedata.normalize("NFC", passphrase).encode("utf-8")
        except UnicodeEncodeError:  # lone surrogates, as os.environ gives for non-UTF-8 bytes
            raise PassphraseError(
                "the passphrase text is not valid Unicode (lone surrogates); pass its bytes"
            ) from None
    if isinstance(passphrase, bytes):
        return passphrase
    raise TypeError(f"passphrase must be str or bytes, not {type(passphrase).__name__}")


def _wrapping_pair(
    passphrase: bytes, header: str, public_key: bytes, p: Level, cost: ScryptCost
) -> KeyPair:
    """The key pair that seals an identity's secret: its seed d || z is scrypt of the
    passphrase, salted with the whole header (salt, cost, level, kind) and the public key,
    so that editing any of them changes the pair and the sealed secret no longer opens."""
    import hashlib

    try:
        seed = hashlib.scrypt(
            passphrase,
            salt=_KDF_CONTEXT + header.encode("ascii") + public_key,
            n=cost.n,
            r=cost.r,
            p=cost.p,
            maxmem=cost.maxmem,
            dklen=SEED_SIZE,
        )
    except ValueError as e:  # OpenSSL refuses, or fails to allocate, with ValueError
        raise KeyFileError(f"scrypt N={cost.n} r={cost.r} p={cost.p} failed: {e}") from None
    return generate_keypair_deterministic(seed[:32], seed[32:], p.level)


def dump_identity(
    identity: Identity, passphrase: Passphrase | None = None, *, cost: ScryptCost | None = None
) -> str:
    """The identity file text. With a passphrase, the secret (seed, or expanded key when the
    seed is unknown) is sealed with the core's AES-256-GCM under a key pair derived from the
    passphrase by scrypt at the given cost (DEFAULT_COST when None). An empty passphrase is
    refused with PassphraseError."""
    p = by_level(identity.level)
    secret = identity.seed if identity.seed is not None else identity.secret_key
    if passphrase is None:
        if cost is not None:
            raise ValueError("a scrypt cost applies only with a passphrase")
        header = _header(p, identity.seed is not None, None, None)
        body = identity.public_key + secret
        body += _checksum(header, body)
    else:
        pw = passphrase_bytes(passphrase)
        if not pw:
            raise PassphraseError(
                "an empty passphrase is refused; pass None to store the key unprotected"
            )
        cost = DEFAULT_COST if cost is None else cost
        header = _header(p, identity.seed is not None, cost, os.urandom(_SALT_SIZE))
        wrap = _wrapping_pair(pw, header, identity.public_key, p, cost)
        body = identity.public_key + encrypt_hybrid(wrap.public_key, secret, p.level)
    return header + "\n" + "".join(line + "\n" for line in _der.b64_lines(body)) + _END + "\n"


def as_text(text: object) -> str:
    if isinstance(text, bytes):
        try:
            return text.decode("ascii")
        except UnicodeDecodeError:
            raise KeyFileError("a key file is ASCII text; this one is not") from None
    if isinstance(text, str):
        return text
    raise TypeError(f"key text must be str or bytes, not {type(text).__name__}")


def _parse_header(lines: list[str]) -> tuple[Level, bool, ScryptCost | None, bytes | None]:
    if not lines or not lines[0].startswith("Version: "):
        raise KeyFileError("identity file: 'Version:' line missing")
    if lines[0] != "Version: 1":
        raise KeyFileError(f"identity file: unsupported {lines[0]!r}")
    expected = 4 if len(lines) > 3 and lines[3] == "Protection: none" else 5
    if len(lines) != expected:
        raise KeyFileError(f"identity file: {len(lines)} header lines, expected {expected}")
    level = next((p for p in LEVELS if lines[1] == f"Level: {p.name}"), None)
    if level is None:
        raise KeyFileError(f"identity file: unknown level line {lines[1]!r}")
    if lines[2] not in ("Secret: seed", "Secret: expanded"):
        raise KeyFileError(f"identity file: unknown secret line {lines[2]!r}")
    if expected == 4:
        return level, lines[2] == "Secret: seed", None, None
    import re

    match = re.fullmatch(_PROTECTION, lines[3])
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
    if len(text) > MAX_FILE:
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
    secret_size = SEED_SIZE if has_seed else p.secret_key_size
    extra = _CHECKSUM_SIZE if cost is None else p.capsule_size + GCM_OVERHEAD
    expected = p.public_key_size + secret_size + extra
    if len(body) != expected:
        raise KeyFileError(f"identity file: body is {len(body)} bytes, {p.name} needs {expected}")
    header = _header(p, has_seed, cost, salt)
    if cost is None:
        import hmac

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
    return _parse(as_text(text)).info


def load_identity_file(text: str, passphrase: Passphrase | None) -> Identity:
    """The identity in an identity file; the passphrase is needed when it is protected and
    ignored when not. PassphraseError for a wrong or missing one, KeyFileError for damage."""
    parsed = _parse(text)
    info = parsed.info
    p = by_level(info.level)
    secret = parsed.payload
    if info.cost is not None:
        if passphrase is None:
            raise PassphraseError("this identity file is protected: a passphrase is needed")
        wrap = _wrapping_pair(
            passphrase_bytes(passphrase), parsed.header, info.public_key, p, info.cost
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
