"""The file-object machinery every chunked format shares: korvix.files and korvix.age build
their writers and readers on it.

- ``ChunkWriter``: buffering of what waits for a whole chunk, the destination, progress, and
  ``close()`` (ends the stream) against ``abort()`` (leaves it unended);
- ``ChunkReader``: the readable file-object methods over a run of verified chunks (``read``,
  ``read1``, ``readinto``, ``readline``, ``peek``), the remembered refusal, and ``close()``
  that reads and verifies the rest;
- both serialise calls from several threads on a per-object lock and refuse reentrant calls;
  ``SerialReader`` holds the reading methods ChunkReader shares with _random_access's
  seekable reader;
- helpers for the sources and sinks they are handed: short reads and writes, non-blocking
  sources, the size of what is left, paths opened (and closed) for the caller.

A format subclasses the two classes with its own ``_write``/``_finish`` and ``_open_frame``.
"""

from __future__ import annotations

import _thread
import io
import os
import stat

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from types import TracebackType
    from typing import Final, TypeVar

    from _typeshed import ReadableBuffer, WriteableBuffer

    from ._file_types import BinarySink, BinarySource, PathOrSink, PathOrSource, Progress

    _T = TypeVar("_T")
    _Data = TypeVar("_Data", bytes, memoryview)


def write_all(dst: BinarySink, data: bytes) -> None:
    """Writes all of `data`, continuing after short writes (raw files, pipes)."""
    _write_all(dst.write, data)


def lend_all(dst: io.RawIOBase | io.BufferedIOBase, data: memoryview) -> None:
    """write_all for io's own file objects: they are done with `data` when write() returns
    (io's contract), so a buffer that the caller then reuses may be handed to them."""
    _write_all(dst.write, data)


def _write_all(write: Callable[[_Data], object], data: _Data) -> None:
    while data:
        n = write(data)
        if not isinstance(n, int) or n >= len(data):
            return
        if n <= 0:
            raise OSError("the destination accepted no bytes")
        data = data[n:]



def input_size(src: object) -> int | None:
    """Bytes left in `src` when it is a regular file or a BytesIO, else None."""
    if isinstance(src, io.BytesIO):
        return max(len(src.getbuffer()) - src.tell(), 0)
    fileno, tell = getattr(src, "fileno", None), getattr(src, "tell", None)
    if fileno is None or tell is None:
        return None
    try:
        st = os.fstat(fileno())
        return max(st.st_size - int(tell()), 0) if stat.S_ISREG(st.st_mode) else None
    except (OSError, ValueError):  # no descriptor, or not seekable (a pipe)
        return None


def read_some(src: BinarySource, size: int) -> bytes:
    data = src.read(size)
    if data is None:
        raise BlockingIOError("korvix cannot read from a non-blocking source with no data ready")
    return data


def read_up_to(src: BinarySource, size: int) -> bytes:
    """Up to `size` bytes: fewer only at the end of `src` (short reads are retried)."""
    data = read_some(src, size)
    if len(data) == size or not data:
        return data if type(data) is bytes else bytes(data)
    parts = [data]
    missing = size - len(data)
    while missing and (more := read_some(src, missing)):
        parts.append(more)
        missing -= len(more)
    return b"".join(parts)


def readinto_of(src: object) -> Callable[[memoryview], int | None] | None:
    """The source's readinto, or None if it has none; for a buffered file object its
    readinto1, which makes at most one read of the file below. (Its readinto of a large
    buffer from a pipe loops over reads in C, where a signal's Python handler waits until
    the buffer is full: a Ctrl-C while the other end of a pipe idled would not stop korvix.
    Elsewhere readinto1 may cost a copy: a BytesIO's goes through read1.)"""
    buffered = isinstance(src, (io.BufferedReader, io.BufferedRandom))
    readinto: Callable[[memoryview], int | None] | None = getattr(
        src, "readinto1" if buffered else "readinto", None)
    return readinto


def readinto_up_to(readinto: Callable[[memoryview], int | None], view: memoryview) -> int:
    """Fill `view` from a source's readinto; fewer bytes only at its end (short reads are
    retried). Returns the bytes read."""
    filled = 0
    while filled < len(view):
        n = readinto(view[filled:])
        if n is None:
            raise BlockingIOError("korvix cannot read from a non-blocking source with no data"
                                  " ready")
        if not n:
            break
        filled += n
    return filled


def close_owned(stream: object) -> None:
    """Close a stream the caller opened (and so owns)."""
    close = getattr(stream, "close", None)
    if close is not None:
        close()


def open_writer(dst: PathOrSink, make: Callable[[BinarySink, bool], _T]) -> _T:
    """``make(sink, owns_dst)`` on `dst`, a path (created or truncated) or a binary file object.

    A file opened here is closed again if `make` raises.
    """
    sink: BinarySink
    if isinstance(dst, (str, os.PathLike)):
        sink = file = open(dst, "wb")
    else:
        sink, file = dst, None
    try:
        return make(sink, file is not None)
    except BaseException:
        close_owned(file)
        raise


def open_reader(src: PathOrSource, make: Callable[[BinarySource, bool], _T]) -> _T:
    """``make(source, owns_src)`` on `src`, a path (opened here) or a binary file object. The
    reader closes a file it owns when it fails to start."""
    if isinstance(src, (str, os.PathLike)):
        return make(open(src, "rb"), True)
    return make(src, False)


def write_chunks(reader: ChunkReader, dst: BinarySink) -> int:
    """Copy the plaintext of `reader` into `dst` one verified chunk at a time; returns the
    number of bytes written."""
    written = 0
    while chunk := reader.read1():  # one whole verified chunk per call
        write_all(dst, chunk)
        written += len(chunk)
    return written


class SerialStream(io.BufferedIOBase):
    """What the writer and the reader share: ``close()`` checks, ``abort()`` gives up, and
    every public call runs in ``with self._serial():``.

    Leaving a ``with`` block through an exception, or dropping the object unclosed, aborts:
    the garbage collector never finishes a file nor complains about an unfinished one.
    """

    def __init__(self) -> None:
        super().__init__()
        self._lock = _thread.RLock()
        # Whether this thread holds the lock: the C method threading.Condition asks too.
        self._held_here: Callable[[], bool] = getattr(self._lock, "_is_owned")

    def _serial(self) -> _thread.RLock:
        """The lock to hold for a whole call, so that threads sharing the object take turns
        and each call finds the state the previous one left (io.BufferedReader holds a lock
        the same way). A call back into the object from inside one of its own calls (by a
        source, destination or progress callback) is refused: the object is mid-change."""
        if self._held_here():
            raise RuntimeError(f"reentrant call into a {type(self).__module__}."
                               f"{type(self).__name__} from inside one of its own calls (by"
                               " its source, destination or progress callback)")
        return self._lock

    def abort(self) -> None:
        """Close without the checks of ``close()``: a writer leaves the stream unended (a
        reader refuses it as cut short), a reader does not read on to verify the end."""
        with self._serial():
            self._abort()

    def _abort(self) -> None:
        raise NotImplementedError

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        if exc_type is None:
            self.close()
        else:
            self.abort()

    def __del__(self) -> None:
        try:
            self.abort()
        except Exception:
            pass


class ChunkWriter(SerialStream):
    """What a writer sealing chunks needs beyond ``_write()`` and ``_finish()`` (which seals
    what is pending and ends the stream): the destination, progress, and the closing rules."""

    def __init__(self, dst: BinarySink, *, progress: Progress | None, total: int | None,
                 owns_dst: bool) -> None:
        super().__init__()
        self._dst: BinarySink | None = dst
        self._owns_dst = owns_dst
        self._pending = bytearray()
        self._finished = False
        self._done = 0
        self._progress = progress
        self._total = total

    def _write(self, data: ReadableBuffer) -> int:
        raise NotImplementedError

    def _finish(self) -> None:
        raise NotImplementedError

    def write(self, data: ReadableBuffer) -> int:
        """Encrypt `data` (any bytes-like object); returns its length. Whole chunks are
        sealed and written as they fill; the rest waits for more data or ``close()``."""
        with self._serial():
            return self._write(data)

    def _report(self, size: int) -> None:
        self._done += size
        if self._progress is not None:
            self._progress(self._done, self._total)

    def writable(self) -> bool:
        return True

    def flush(self) -> None:
        """Flush the destination (when it can be flushed); never ends a chunk early."""
        if self._dst is None:  # closed, or being closed: io's close() flushes from _abort()
            return
        with self._serial():
            self._flush()

    def _flush(self) -> None:
        dst = self._dst
        if dst is not None and not getattr(dst, "closed", False):
            flush = getattr(dst, "flush", None)
            if flush is not None:
                flush()

    def close(self) -> None:
        """Write the last chunk and end the stream, flush, and close a destination we opened."""
        with self._serial():
            if self.closed:
                return
            try:
                if not self._finished:
                    self._finish()
                    self._finished = True
                    self._flush()
            finally:
                self._abort()

    def _abort(self) -> None:
        """Stop without ending the stream: what was written cannot be read back as whole."""
        if self.closed:
            return
        self._pending.clear()
        dst, self._dst = self._dst, None
        if self._owns_dst:
            close_owned(dst)
        super().close()


class SerialReader(SerialStream):
    """The reading methods every reader of verified chunks shares, over two it supplies:
    ``_unlocked_read(size)`` and ``_unlocked_read1(size)`` (at most `size` bytes from the
    current chunk, any number if negative), called with the lock held."""

    def _unlocked_read(self, size: int | None) -> bytes:
        raise NotImplementedError

    def _unlocked_read1(self, size: int) -> bytes:
        raise NotImplementedError

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        """At most `size` bytes of verified plaintext (everything to the end when `size` is
        negative or None); fewer only at the verified end."""
        with self._serial():
            return self._unlocked_read(size)

    def read1(self, size: int = -1) -> bytes:
        """At most `size` bytes (any number if negative) from the current chunk."""
        with self._serial():
            return self._unlocked_read1(size)

    def readinto(self, buffer: WriteableBuffer) -> int:
        """Fill a writable buffer as ``read(len(buffer))`` would; returns the bytes copied."""
        return self._readinto(buffer, self._unlocked_read)

    def readinto1(self, buffer: WriteableBuffer) -> int:
        """Fill a writable buffer from the current chunk only; returns the bytes copied."""
        return self._readinto(buffer, self._unlocked_read1)

    def _readinto(self, buffer: WriteableBuffer, read: Callable[[int], bytes]) -> int:
        view = memoryview(buffer).cast("B")
        with self._serial():
            data = read(len(view))
        view[:len(data)] = data
        return len(data)


class ChunkReader(SerialReader):
    """What a reader of verified chunks needs beyond ``_open_frame()``: the file-object
    methods, the remembered failure, and closing that verifies the rest.

    ``_open_frame()`` returns the next verified chunk of plaintext, or ``b""`` once it has set
    ``_eof`` after verifying the end; whatever it raises is raised again by every later read.
    """

    def __init__(self, src: BinarySource, *, progress: Progress | None, owns_src: bool) -> None:
        super().__init__()
        self._src: BinarySource | None = src
        self._owns_src = owns_src
        self._failure: BaseException | None = None
        self._eof = False
        self._buffer = b""
        self._pos = 0
        self._progress = progress
        self._total = input_size(src) if progress is not None else None
        self._done = 0

    def _open_frame(self) -> bytes:
        raise NotImplementedError

    def _next_chunk(self) -> bytes:
        """The next verified chunk of plaintext, or b"" once the end is verified."""
        if self._failure is not None:
            raise self._failure
        if self._eof:
            return b""
        if self._src is None:
            raise ValueError("read from a closed korvix reader")
        try:
            chunk = self._open_frame()
        except BaseException as exc:
            self._failure = exc
            raise
        if self._progress is not None:
            self._progress(self._done, self._total)
        return chunk

    def _unlocked_read(self, size: int | None) -> bytes:
        parts: list[bytes] = []
        if size is None or size < 0:
            parts.append(self._buffer[self._pos:])
            self._buffer, self._pos = b"", 0
            while chunk := self._next_chunk():
                parts.append(chunk)
            return b"".join(parts)
        while size > 0:
            piece = self._unlocked_read1(size)
            if not piece:
                break
            parts.append(piece)
            size -= len(piece)
        return b"".join(parts)

    def _unlocked_read1(self, size: int) -> bytes:
        buffer = self._current()
        start = self._pos
        end = len(buffer) if size < 0 else min(start + size, len(buffer))
        self._pos = end
        if start == 0 and end == len(buffer):
            return buffer
        return buffer[start:end]

    def _current(self) -> bytes:
        """The current chunk, or the next one once it is used up (b"" at the verified end)."""
        if self._pos >= len(self._buffer):
            self._buffer, self._pos = self._next_chunk(), 0
        return self._buffer

    def peek(self, size: int = 0) -> bytes:
        """The rest of the current chunk, without consuming it."""
        with self._serial():
            return self._current()[self._pos:]

    def readline(self, size: int | None = -1) -> bytes:
        """The next line, with its b"\\n" (without one only at the end), or at most `size`
        bytes of it when `size` is not negative."""
        if size is None:
            size = -1
        parts: list[bytes] = []
        with self._serial():
            while size and (buffer := self._current()):
                start = self._pos
                stop = len(buffer) if size < 0 else min(start + size, len(buffer))
                newline = buffer.find(b"\n", start, stop)
                end = stop if newline < 0 else newline + 1
                parts.append(buffer[start:end])
                self._pos = end
                if newline >= 0:
                    break
                size -= end - start
        return b"".join(parts)

    def close(self) -> None:
        """Close; first read and verify what is left of the data (one frame at a time), and
        raise if that is not authentic or is cut. Quiet when a refusal was already raised."""
        with self._serial():
            if self.closed:
                return
            try:
                if self._failure is None and self._src is not None:
                    self._buffer, self._pos = b"", 0
                    while self._next_chunk():
                        pass
            finally:
                self._abort()

    def _abort(self) -> None:
        if not self.closed:
            self._release()
            super().close()

    def _release(self) -> None:
        src, self._src = self._src, None
        self._buffer = b""
        if self._owns_src:
            close_owned(src)


class PeekableSource:
    """A BinarySource with a look-ahead buffer, for a format that must look before it reads:
    ``peek`` shows the first bytes, ``readline`` takes a line (a text header), and ``read``
    and ``readinto`` hand out the rest, buffered bytes first."""

    __slots__ = ("_src", "_buffer")
    _BLOCK: Final = 4096

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._buffer = b""

    def _more(self) -> bool:
        data = read_up_to(self._src, self._BLOCK)
        self._buffer += data
        return bool(data)

    def buffered(self) -> int:
        """How many bytes were read from the source ahead of the current position."""
        return len(self._buffer)

    def peek(self, size: int) -> bytes:
        """Up to `size` bytes from the current position, not consumed: fewer only at the end."""
        while len(self._buffer) < size and self._more():
            pass
        return self._buffer[:size]

    def readline(self, limit: int) -> bytes | None:
        """The next line with its LF; at the end of the input, what is left (maybe b"").
        None when no LF comes within `limit` bytes: the line is longer than the caller allows
        (and nothing more than about `limit` bytes was read to find that out)."""
        start = 0
        while (end := self._buffer.find(b"\n", start)) < 0:
            start = len(self._buffer)
            if start > limit:
                return None
            if not self._more():
                line, self._buffer = self._buffer, b""
                return line
        if end >= limit:
            return None
        line, self._buffer = self._buffer[:end + 1], self._buffer[end + 1:]
        return line

    def read(self, size: int, /) -> bytes | None:
        if self._buffer:
            data, self._buffer = self._buffer[:size], self._buffer[size:]
            return data
        return self._src.read(size)

    def readinto(self, view: memoryview, /) -> int | None:
        """Fills (some of) `view` as ``read`` would, in place when the source has a readinto."""
        readinto = None if self._buffer else readinto_of(self._src)
        if readinto is not None:
            return readinto(view)
        data = self.read(len(view))
        if data is None:
            return None
        view[:len(data)] = data
        return len(data)
