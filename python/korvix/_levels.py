"""The three ML-KEM parameter sets and their FIPS 203 sizes (Table 3), in a module that costs
nothing to import: korvix.files and the public-key reader share this table."""

from __future__ import annotations

from _korvix_core import SecurityLevel


class Level:
    """One parameter set: its level, the id byte naming it in a korvix file's prefix, and the
    sizes of its public (encapsulation) key, secret (decapsulation) key and capsule."""

    __slots__ = ("level", "id", "public_key_size", "secret_key_size", "capsule_size")

    def __init__(self, level: SecurityLevel, id: int, public_key_size: int,
                 secret_key_size: int, capsule_size: int) -> None:
        self.level = level
        self.id = id
        self.public_key_size = public_key_size
        self.secret_key_size = secret_key_size
        self.capsule_size = capsule_size

    @property
    def name(self) -> str:
        return f"ML-KEM-{int(self.level)}"


# public key 384k + 32, secret key 768k + 96, capsule per FIPS 203 Table 3 (k = 2, 3, 4)
LEVELS = (
    Level(SecurityLevel.ML_KEM_512, 1, 800, 1632, 768),
    Level(SecurityLevel.ML_KEM_768, 2, 1184, 2400, 1088),
    Level(SecurityLevel.ML_KEM_1024, 3, 1568, 3168, 1568),
)


def by_size(field: str, size: int) -> Level | None:
    """The level whose `field` ("public_key_size", ...) is `size`, or None."""
    return next((p for p in LEVELS if getattr(p, field) == size), None)


def size_hint(size: int, wanted: str) -> str:
    """Why a key of `size` bytes is not a `wanted` key ("public" or "secret"), when its size
    is that of the other kind: the commonest mix-up. Empty when the size says nothing."""
    other = "secret" if wanted == "public" else "public"
    p = by_size(f"{other}_key_size", size)
    if p is None:
        return ""
    give = "its public key" if wanted == "public" else "the secret key (or identity)"
    return f": that is the size of an {p.name} {other} key; pass {give}"
