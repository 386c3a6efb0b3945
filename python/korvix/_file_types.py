"""The protocols and type aliases of korvix.files's signatures. They live apart because
importing typing costs more than the rest of korvix.files; korvix.files hands them out on
first use (``files.BinarySource`` and so on work as before)."""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Protocol, TypeAlias


class BinarySource(Protocol):
    """What data is read from: anything with ``read(n)`` returning at most n bytes, ``b""``
    at the end (an open binary file, ``sys.stdin.buffer``, ``io.BytesIO``, a socket's
    ``makefile("rb")``). Short reads are fine; ``None`` (a non-blocking source with nothing
    ready) raises BlockingIOError."""

    def read(self, size: int, /) -> bytes | None: ...


class BinarySink(Protocol):
    """What data is written to: anything with ``write(b)`` (an open binary file,
    ``sys.stdout.buffer``, ``io.BytesIO``, an unbuffered raw file). A write that returns a
    count smaller than ``len(b)`` is continued with the rest; one that returns anything else
    (``None`` included) is taken to have written everything."""

    def write(self, data: bytes, /) -> object: ...


class HasPublicKey(Protocol):
    """An object that holds a public key: a KeyPair, a keys.Identity."""

    @property
    def public_key(self) -> bytes: ...


class HasSecretKey(Protocol):
    """An object that holds a secret key: a keys.Identity, a KeyPair."""

    @property
    def secret_key(self) -> bytes: ...


PublicKey: TypeAlias = "bytes | str | HasPublicKey"
"""A public key: its bytes, its text in any form keys.read_public_key reads (armour, JSON,
URL-safe Base64, SubjectPublicKeyInfo PEM), or an object holding it."""
SecretKey: TypeAlias = "bytes | HasSecretKey"
"""A secret key: its bytes, or an object holding it (a keys.Identity, a KeyPair)."""
Progress: TypeAlias = Callable[[int, "int | None"], object]
"""Called as ``progress(done, total)``: input bytes read so far, and the input's size when known."""
PathOrSink: TypeAlias = "str | os.PathLike[str] | BinarySink"
"""A path to create (or truncate), or a BinarySink."""
PathOrSource: TypeAlias = "str | os.PathLike[str] | BinarySource"
"""A path to open, or a BinarySource."""
