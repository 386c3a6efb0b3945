"""Random access into a chunked AEAD format: a seekable binary file object over a seekable
source, for korvix.files, korvix.age and any other format cut into authenticated chunks.

A chunk is sealed with its index (and a last-chunk mark of the format's own), so a chunk
read alone at the place the file's length puts it can be verified alone. A reader then
works out which chunks a read touches, reads and opens only those (the last opened one is
kept), and hands out nothing that has not verified. Where the plaintext ends comes from the
source's length, and is taken on trust only after the final chunk (and whatever ends the
format) has verified: ``size()``, ``seek(n, SEEK_END)``, ``read()`` to the end and any read
past the end do that first. A chunk that fails fails the reads touching it, and no others.

- ``PositionedSource`` and ``positioned()``: reads at chosen offsets of a path's file, a
  binary file object (``os.pread`` on a regular file's descriptor, else ``seek`` and
  ``read``), or a bytes-like object or mmap (slices of a memoryview);
- ``RandomAccessReader``: the file-object methods (``read``, ``read1``, ``readinto``,
  ``readinto1``, ``readline``, ``peek``, ``seek``, ``tell``, ``size``, ``close``), one lock
  per object as in _chunked_io, over four hooks a format supplies: ``_locate`` (where chunk
  k's ciphertext lies), ``_chunk_count`` (how many chunks the source's length implies),
  ``_open_at`` (open chunk k, told whether it is the last) and, when the default does not
  fit, ``_verify_end`` (authenticate the end, return the plaintext size); a hook that finds
  the file laid out otherwise than its length suggested adopts the layout it finds and
  raises ``LayoutChanged``, and the call starts over;
- ``Cursor`` (a positioned source read as a stream, for the header) and
  ``open_random_access``, which makes the seekable reader or, for a source that cannot
  seek or a form the format cannot seek (age's armour), the one-pass one.
"""

from __future__ import annotations

import io
import mmap
import os
import stat

from ._chunked_io import SerialReader, SerialStream, close_owned, read_up_to

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import TypeAlias, TypeVar

    from ._file_types import BinarySource, PathOrSource

    _R = TypeVar("_R")
    _T = TypeVar("_T")
    Buffer: TypeAlias = "bytes | bytearray | memoryview | mmap.mmap"


_BUFFERS = (bytes, bytearray, memoryview, mmap.mmap)


class PositionedSource:
    """The bytes of a file, a file object or a buffer, read at chosen offsets. Offsets count
    from where the source stood when handed over; `size` is what it held from there then
    (the file must not change while it is read)."""

    size: int

    def read_at(self, offset: int, size: int) -> bytes | memoryview:
        """Up to `size` bytes at `offset`: fewer only at the end of the source."""
        raise NotImplementedError

    def close(self) -> None:
        """Let go of the source (closing it when it was opened for the reader)."""

    def hand_back(self) -> BinarySource:
        """The source as a stream at its start, for a one-pass reader instead."""
        raise NotImplementedError


class _BufferSource(PositionedSource):
    def __init__(self, view: memoryview) -> None:
        self._view = view
        self.size = len(self._view)

    def read_at(self, offset: int, size: int) -> memoryview:
        return self._view[offset:offset + size]

    def close(self) -> None:
        self._view.release()  # an mmap may be closed again, a bytearray resized

    def hand_back(self) -> BinarySource:
        stream = io.BytesIO(self._view)
        self.close()
        return stream


class _FileSource(PositionedSource):
    """A file object: ``os.pread`` on the descriptor of a regular file (the file object's
    own position and buffer are left alone), else ``seek`` and ``read`` (the caller's lock
    keeps them together)."""

    def __init__(self, file: object, owns: bool) -> None:
        self._file = file
        self._owns = owns
        # The file's own read, as this object's: read_up_to(self, n) reads the file.
        self.read: Callable[[int], bytes | None] = getattr(file, "read")
        self._seek: Callable[[int, int], int] = getattr(file, "seek")
        tell: Callable[[], int] = getattr(file, "tell")
        self._start = tell()
        self._fd = -1
        try:
            fd: int = getattr(file, "fileno")()
            if hasattr(os, "pread") and stat.S_ISREG(os.fstat(fd).st_mode):
                self._fd = fd
        except (OSError, ValueError, AttributeError):  # io.UnsupportedOperation is both
            pass
        if self._fd >= 0:
            end = os.fstat(self._fd).st_size
        else:
            end = self._seek(0, io.SEEK_END)
            self._seek(self._start, io.SEEK_SET)
        self.size = max(end - self._start, 0)

    def read_at(self, offset: int, size: int) -> bytes:
        if self._fd >= 0:
            parts: list[bytes] = []
            at = self._start + offset
            while size > 0 and (data := os.pread(self._fd, size, at)):
                parts.append(data)
                at += len(data)
                size -= len(data)
            return parts[0] if len(parts) == 1 else b"".join(parts)
        self._seek(self._start + offset, io.SEEK_SET)
        return read_up_to(self, size)

    def close(self) -> None:
        if self._owns:
            close_owned(self._file)

    def hand_back(self) -> BinarySource:
        self._seek(self._start, io.SEEK_SET)
        return self


def positioned(src: object, *, owns: bool = False) -> PositionedSource | None:
    """`src` read at chosen offsets: a bytes-like object or mmap, or a binary file object
    that says it is seekable (from its current position on). None for anything else (a
    pipe, a socket, stdin from a terminal): a one-pass reader is all that can read it.
    A file object is closed with the source when `owns` is true."""
    if isinstance(src, (bytes, bytearray, mmap.mmap)):
        return _BufferSource(memoryview(src))
    if isinstance(src, memoryview):
        return _BufferSource(src.cast("B"))  # its bytes, whatever its format
    seekable: Callable[[], bool] | None = getattr(src, "seekable", None)
    try:
        if seekable is None or not seekable() or not hasattr(src, "read"):
            return None
        return _FileSource(src, owns)
    except (OSError, ValueError):  # closed, or seekable() spoke too soon
        return None


class Cursor:
    """A PositionedSource read in order from its start: a BinarySource for the code that
    parses a format's header from a stream. `position` is how far it has read."""

    __slots__ = ("_source", "position")

    def __init__(self, source: PositionedSource) -> None:
        self._source = source
        self.position = 0

    def read(self, size: int, /) -> bytes:
        data = bytes(self._source.read_at(self.position, size))
        self.position += len(data)
        return data


def open_random_access(src: PathOrSource | Buffer,
                       seekable: Callable[[PositionedSource], _R | None],
                       one_pass: Callable[[BinarySource, bool], _T]) -> _R | _T:
    """``seekable(source)`` on `src` (a path, opened here; a file object; a buffer) read at
    chosen offsets; ``one_pass(stream, owns_stream)``, as _chunked_io.open_reader calls it,
    when `src` cannot be (a pipe) or `seekable` returns None (a form it cannot seek, which
    it tells from the first bytes). A reader closes its source when it fails to start."""
    owns = isinstance(src, (str, os.PathLike))
    file = open(src, "rb") if isinstance(src, (str, os.PathLike)) else src
    source = positioned(file, owns=owns)
    if source is None:  # a pipe, or a path to one
        assert not isinstance(file, _BUFFERS)  # a buffer can always be read at an offset
        return one_pass(file, owns)
    try:
        reader = seekable(source)
    except BaseException:
        source.close()
        raise
    return reader if reader is not None else one_pass(source.hand_back(), owns)


def as_stream(src: PathOrSource | Buffer) -> PathOrSource:
    """`src` as _chunked_io.open_reader takes it: a buffer becomes a BytesIO over a copy."""
    if isinstance(src, _BUFFERS):
        return io.BytesIO(src)
    return src


class LayoutChanged(Exception):
    """Raised by a format's hook after it found, opening a chunk, that the file is laid out
    otherwise than its length suggested, and adopted the layout it found: the call that met
    it starts over."""


class RandomAccessReader(SerialReader):
    """A readable, seekable binary file object of the plaintext of a chunked AEAD file.

    Plaintext chunk k starts at ``_start_of(k)`` (k times the chunk size unless a format says
    otherwise) and is read from ``_locate(k)``; only chunks a call touches are read and
    opened, the last one opened is kept for the next call. The end is authenticated once,
    by ``_verify_end``, before anything depends on it.

    Used as a one-pass reader (no seek to elsewhere), it keeps a one-pass reader's promise:
    ``close()`` reads and verifies what is left, and raises if that is not sound (quietly
    when a read already raised). After a seek, ``close()`` only lets go of the source.
    """

    def __init__(self, source: PositionedSource, chunk_size: int) -> None:
        # SerialStream's own initialiser, not the next class's: a format's seekable reader
        # may also derive from its one-pass reader (the type its open_decrypt promises),
        # whose initialiser reads a stream this class never makes.
        SerialStream.__init__(self)
        self._source: PositionedSource | None = source
        self._plain_chunk = chunk_size
        self._position = 0
        self._cached: tuple[int, bytes] = (-1, b"")
        self._length: int | None = None  # the plaintext size, once the end has verified
        self._one_pass = True  # no seek away yet: close() verifies the rest
        self._refused = False  # a read raised: close() stays quiet

    # -- what a format supplies

    def _chunk_count(self) -> int:
        """How many chunks the source's length implies (authenticated by _verify_end)."""
        raise NotImplementedError

    def _locate(self, index: int) -> tuple[int, int]:
        """The offset in the source and the length of chunk `index`'s ciphertext."""
        raise NotImplementedError

    def _open_at(self, index: int, data: bytes | memoryview, last: bool) -> bytes:
        """The verified plaintext of chunk `index` from its ciphertext `data`, opened as the
        final chunk when `last`; raises the format's own error otherwise."""
        raise NotImplementedError

    def _start_of(self, index: int) -> int:
        """Where chunk `index` starts in the plaintext."""
        return index * self._plain_chunk

    def _index_at(self, position: int) -> int:
        """The chunk that holds plaintext byte `position` (if the data reaches so far)."""
        return position // self._plain_chunk

    def _verify_end(self) -> int:
        """Authenticate the end and return the plaintext size: by default, open the last
        chunk as final (a format with no chunk for empty data overrides this)."""
        last = self._chunk_count() - 1
        return self._start_of(last) + len(self._chunk(last))

    # -- the machinery

    def _chunk(self, index: int) -> bytes:
        """The verified plaintext of chunk `index` (the cached one, or read and opened)."""
        if self._cached[0] == index:
            return self._cached[1]
        if self._source is None:
            raise ValueError("read from a closed korvix reader")
        offset, length = self._locate(index)
        plain = self._open_at(index, self._source.read_at(offset, length),
                              index == self._chunk_count() - 1)
        self._cached = (index, plain)
        return plain

    def _size(self) -> int:
        if self._length is None:
            self._length = self._checked(self._verify_end)
        return self._length

    def _checked(self, work: Callable[[], _T]) -> _T:
        """`work()`, once more after a LayoutChanged; a refusal it raises is remembered
        (close() then stays quiet)."""
        if self._source is None:
            raise ValueError("read from a closed korvix reader")
        try:
            try:
                return work()
            except LayoutChanged:
                return work()
        except BaseException:
            self._refused = True
            raise

    def _rest_of_chunk(self) -> bytes:
        """The plaintext from the position to the end of its chunk; b"" at or past the
        verified end."""
        if self._length is not None and self._position >= self._length:
            return b""
        return self._checked(self._rest_at_position)

    def _rest_at_position(self) -> bytes:
        position = self._position
        count = self._chunk_count()
        index = self._index_at(position)
        if index >= count:  # past the last chunk: is that the end?
            self._size()
            return b""
        plain = self._chunk(index)
        offset = position - self._start_of(index)
        if offset < len(plain):
            return plain[offset:] if offset else plain
        self._size()  # at or past the end of the last chunk: is that the end?
        return b""

    def _unlocked_read1(self, size: int) -> bytes:
        """At most `size` bytes (the rest of the chunk if negative) from one chunk."""
        if self._source is None:  # closed: even at the end, where no chunk need be read
            raise ValueError("read from a closed korvix reader")
        rest = self._rest_of_chunk()
        piece = rest if size < 0 or size >= len(rest) else rest[:size]
        self._position += len(piece)
        return piece

    def _unlocked_read(self, size: int | None) -> bytes:
        parts: list[bytes] = []
        wanted = -1 if size is None or size < 0 else size
        while wanted and (piece := self._unlocked_read1(wanted)):
            parts.append(piece)
            if wanted > 0:
                wanted -= len(piece)
        return parts[0] if len(parts) == 1 else b"".join(parts)

    # -- the file object

    def seekable(self) -> bool:
        return True

    def peek(self, size: int = 0) -> bytes:
        """The rest of the current chunk, without moving."""
        with self._serial():
            return self._rest_of_chunk()

    def readline(self, size: int | None = -1) -> bytes:
        """The next line, with its b"\\n" (without one only at the end), or at most `size`
        bytes of it when `size` is not negative."""
        wanted = -1 if size is None else size
        parts: list[bytes] = []
        with self._serial():
            while wanted and (rest := self._rest_of_chunk()):
                stop = len(rest) if wanted < 0 else min(wanted, len(rest))
                newline = rest.find(b"\n", 0, stop)
                end = stop if newline < 0 else newline + 1
                parts.append(rest[:end])
                self._position += end
                if newline >= 0:
                    break
                wanted -= end
        return b"".join(parts)

    def size(self) -> int:
        """The plaintext size, authenticated: the final chunk is verified first."""
        with self._serial():
            return self._size()

    def tell(self) -> int:
        with self._serial():
            if self._source is None:
                raise ValueError("I/O operation on a closed korvix reader")
            return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Move to `offset` from the start, the position (SEEK_CUR) or the authenticated end
        (SEEK_END). Past the end is allowed: reads there return b""."""
        with self._serial():
            if self._source is None:
                raise ValueError("seek on a closed korvix reader")
            if whence == io.SEEK_SET:
                base = 0
            elif whence == io.SEEK_CUR:
                base = self._position
            elif whence == io.SEEK_END:
                base = self._size()
            else:
                raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
            position = base + offset
            if position < 0:
                raise ValueError(f"negative seek position {position}")
            if position != self._position:
                self._one_pass = False
            self._position = position
            return position

    def close(self) -> None:
        """Let go of the source. A reader only ever read forwards first reads and verifies
        what is left, raising if it is not sound (quiet when a read already raised)."""
        with self._serial():
            if self.closed:
                return
            try:
                if self._one_pass and not self._refused and self._source is not None:
                    while self._unlocked_read1(-1):  # a chunk at a time
                        pass
            finally:
                self._abort()

    def _abort(self) -> None:
        if self.closed:
            return
        source, self._source = self._source, None
        self._cached = (-1, b"")
        if source is not None:
            source.close()
        SerialStream.close(self)
