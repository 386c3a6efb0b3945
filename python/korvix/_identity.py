"""ML-KEM key pairs as korvix.keys holds them: `Identity` (a key pair with its level and,
where known, its seed), the helpers that read a level from a length, and the error every key
reader raises. korvix.keys re-exports all of it."""

from __future__ import annotations

import os

from _korvix_core import (
    InvalidParameterError,
    KorvixError,
    SecurityLevel,
    generate_keypair_deterministic,
)

from ._frozen import Frozen
from ._levels import LEVELS, Level, by_length, by_level

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Final

SEED_SIZE = 64  # d || z, FIPS 203 Algorithm 16
GCM_OVERHEAD = 12 + 16  # Transit Package nonce and tag


class KeyFileError(KorvixError):
    """A key file or key text that cannot be read: damaged, truncated, edited or of an
    unknown format."""


def level_from_public_key(public_key: bytes) -> SecurityLevel:
    """The level whose encapsulation key has this length (800, 1184 or 1568 bytes)."""
    return by_length(public_key, "public_key_size", "public key").level


def level_from_secret_key(secret_key: bytes) -> SecurityLevel:
    """The level whose decapsulation key has this length (1632, 2400 or 3168 bytes)."""
    return by_length(secret_key, "secret_key_size", "secret key").level


def level_from_capsule(capsule: bytes) -> SecurityLevel:
    """The level whose capsule (ML-KEM ciphertext) has this length (768, 1088 or 1568)."""
    return by_length(capsule, "capsule_size", "capsule").level


def level_from_package(package: bytes) -> SecurityLevel:
    """The level of a Transit Package (capsule || nonce || tag || ciphertext) when its length
    allows only one: below 1116 bytes only ML-KEM-512 fits; longer packages are ambiguous
    and raise InvalidParameterError, as do packages shorter than the smallest (796 bytes)."""
    fits = [p for p in LEVELS if len(package) >= p.capsule_size + GCM_OVERHEAD]
    if len(fits) != 1:
        reason = "too short for any level" if not fits else "ambiguous: several levels fit"
        raise InvalidParameterError(f"Transit Package of {len(package)} bytes: {reason}")
    return fits[0].level


def public_key_from_secret_key(secret_key: bytes) -> bytes:
    """The encapsulation key inside a decapsulation key: FIPS 203 lays out
    dk = dk_pke (384k) || ek (384k + 32) || H(ek) (32) || z (32)."""
    return by_length(secret_key, "secret_key_size", "secret key").public_key_of(secret_key)


def fingerprint(public_key: bytes) -> str:
    """The short fingerprint that repr(KeyPair) shows: the first 8 bytes of SHA3-256 of the
    public key, in lowercase hexadecimal."""
    import hashlib

    return hashlib.sha3_256(public_key).hexdigest()[:16]


def _key_problem(p: Level, public_key: bytes, secret_key: bytes, seed: bytes | None) -> str | None:
    """Why these keys do not belong together at level p, or None when they do."""
    import hashlib
    import hmac

    if len(public_key) != p.public_key_size:
        return f"public key is {len(public_key)} bytes, {p.name} needs {p.public_key_size}"
    if len(secret_key) != p.secret_key_size:
        return f"secret key is {len(secret_key)} bytes, {p.name} needs {p.secret_key_size}"
    if p.public_key_of(secret_key) != public_key:
        return "the public key does not match the secret key"
    # FIPS 203 section 7.3, decapsulation key check: the stored H(ek) must be the hash of ek.
    stored_hash = p.public_key_hash_of(secret_key)
    if not hmac.compare_digest(hashlib.sha3_256(public_key).digest(), stored_hash):
        return "the secret key fails the FIPS 203 hash check H(ek)"
    if seed is not None:
        if len(seed) != SEED_SIZE:
            return f"seed is {len(seed)} bytes, it must be {SEED_SIZE} (d || z)"
        derived = generate_keypair_deterministic(seed[:32], seed[32:], p.level).secret_key
        if not hmac.compare_digest(derived, secret_key):
            return "the seed does not derive this secret key"
    return None


class Identity(Frozen):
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

    __slots__ = ("level", "public_key", "secret_key", "seed")
    __match_args__ = ("level", "public_key", "secret_key", "seed")
    level: Final[SecurityLevel]
    public_key: Final[bytes]
    secret_key: Final[bytes]
    seed: Final[bytes | None]

    def __init__(self, level: SecurityLevel, public_key: bytes, secret_key: bytes,
                 seed: bytes | None = None) -> None:
        self.level = level
        self.public_key = public_key
        self.secret_key = secret_key
        self.seed = seed
        problem = _key_problem(by_level(level), public_key, secret_key, seed)
        if problem is not None:
            raise ValueError(problem)

    @property
    def fingerprint(self) -> str:
        """As repr(KeyPair) shows it: the first 8 bytes of SHA3-256(public key), hex."""
        return fingerprint(self.public_key)

    def __repr__(self) -> str:
        seed = "known" if self.seed is not None else "unknown"
        return f"Identity(level={by_level(self.level).name}, fp={self.fingerprint}, seed={seed})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Identity):
            return NotImplemented
        import hmac

        return (
            int(self.level) == int(other.level)
            and hmac.compare_digest(self.secret_key, other.secret_key)
            and (self.seed is None) == (other.seed is None)
            and hmac.compare_digest(self.seed or b"", other.seed or b"")
        )


def identity_from_seed(seed: bytes, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> Identity:
    """The identity derived from a 64-byte seed d || z (FIPS 203 ML-KEM.KeyGen_internal)."""
    if len(seed) != SEED_SIZE:
        raise ValueError(f"seed is {len(seed)} bytes, it must be {SEED_SIZE} (d || z)")
    pair = generate_keypair_deterministic(seed[:32], seed[32:], level)
    return Identity(level, pair.public_key, pair.secret_key, bytes(seed))


def identity_from_secret_key(secret_key: bytes) -> Identity:
    """The identity of a decapsulation key; the level follows from its length, the public
    key is the one inside it. The seed is not known."""
    level = level_from_secret_key(secret_key)
    return Identity(level, public_key_from_secret_key(secret_key), bytes(secret_key))


def generate_identity(level: SecurityLevel = SecurityLevel.ML_KEM_768) -> Identity:
    """A new identity from 64 bytes of the operating system's random generator, kept as its
    seed so that it can be written in the compact PKCS#8 seed form."""
    return identity_from_seed(os.urandom(SEED_SIZE), level)  # what secrets.token_bytes does
