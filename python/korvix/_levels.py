"""The three ML-KEM parameter sets and every fact korvix keeps per level: the FIPS 203 sizes
(Table 3, derived from k, du and dv), the id byte naming the level in a korvix file's prefix,
the NIST object identifier (RFC 9935), the name, and where the public key and its hash sit
inside a secret key. korvix.files, korvix.keys and the command line share this one table; it
costs nothing to import."""

from __future__ import annotations

from _korvix_core import InvalidParameterError, SecurityLevel


class Level:
    """One parameter set: its level, the id byte naming it in a korvix file's prefix, the
    FIPS 203 parameters k (module rank), du and dv (capsule compression), and its NIST
    object identifier."""

    __slots__ = ("level", "id", "k", "du", "dv", "oid")

    def __init__(self, level: SecurityLevel, id: int, k: int, du: int, dv: int,
                 oid: str) -> None:
        self.level = level
        self.id = id
        self.k = k
        self.du = du
        self.dv = dv
        self.oid = oid

    @property
    def name(self) -> str:
        return f"ML-KEM-{int(self.level)}"

    @property
    def public_key_size(self) -> int:  # ek: k encoded polynomials of 384 bytes, and rho
        return 384 * self.k + 32

    @property
    def secret_key_size(self) -> int:  # dk = dk_pke (384k) || ek || H(ek) (32) || z (32)
        return 768 * self.k + 96

    @property
    def capsule_size(self) -> int:  # c = k polynomials of du-bit and one of dv-bit coefficients
        return 32 * (self.du * self.k + self.dv)

    def public_key_of(self, secret_key: bytes) -> bytes:
        """The encapsulation key ek inside a decapsulation key of this level."""
        return secret_key[384 * self.k : 768 * self.k + 32]

    def public_key_hash_of(self, secret_key: bytes) -> bytes:
        """The H(ek) stored inside a decapsulation key of this level (FIPS 203 section 7.3)."""
        return secret_key[768 * self.k + 32 : 768 * self.k + 64]


LEVELS = (
    Level(SecurityLevel.ML_KEM_512, 1, 2, 10, 4, "2.16.840.1.101.3.4.4.1"),
    Level(SecurityLevel.ML_KEM_768, 2, 3, 10, 4, "2.16.840.1.101.3.4.4.2"),
    Level(SecurityLevel.ML_KEM_1024, 3, 4, 11, 5, "2.16.840.1.101.3.4.4.3"),
)


def by_level(level: object) -> Level:
    """The table entry of a SecurityLevel; TypeError for anything else."""
    if not isinstance(level, SecurityLevel):
        raise TypeError(f"level must be a SecurityLevel, not {type(level).__name__}")
    return next(p for p in LEVELS if p.level == level)


def by_size(field: str, size: int) -> Level | None:
    """The level whose `field` ("public_key_size", ...) is `size`, or None."""
    return next((p for p in LEVELS if getattr(p, field) == size), None)


def by_length(data: bytes, field: str, what: str) -> Level:
    """The level whose `field` is the length of data; InvalidParameterError naming `what`
    and the sizes that would fit when there is none."""
    found = by_size(field, len(data))
    if found is None:
        sizes = ", ".join(str(getattr(p, field)) for p in LEVELS)
        raise InvalidParameterError(f"{what} of {len(data)} bytes fits no ML-KEM level ({sizes})")
    return found


def size_hint(size: int, wanted: str) -> str:
    """Why a key of `size` bytes is not a `wanted` key ("public" or "secret"), when its size
    is that of the other kind: the commonest mix-up. Empty when the size says nothing."""
    other = "secret" if wanted == "public" else "public"
    p = by_size(f"{other}_key_size", size)
    if p is None:
        return ""
    give = "its public key" if wanted == "public" else "the secret key (or identity)"
    return f": that is the size of an {p.name} {other} key; pass {give}"
