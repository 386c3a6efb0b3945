"""Encrypted files: a self-describing container around korvix's chunked stream.

A korvix file is an 8-byte prefix (magic, format version, ML-KEM level) followed by the
stream exactly as ``stream_encryptor_new`` and ``StreamEncryptorHandle`` write it: the
stream header, one AES-256-GCM frame per chunk and the end marker. docs/file-format.md
gives the byte layout.

Whole files, from one binary file object to another, in memory bounded by a few batches of
frames (BATCH_SIZE, about 512 KiB, or one frame when a chunk is larger):

    encrypt_file(src, dst, public_key)
    decrypt_file(src, dst, secret_key)

A public key is its bytes, its text (any form keys.read_public_key reads), or an object
holding it (a KeyPair, a keys.Identity); a secret key is its bytes, an Identity or a KeyPair.

Incremental producers and consumers use the writer and reader objects:

    with open_encrypt("data.kvx", public_key) as w:
        w.write(b"...")
    with open_decrypt("data.kvx", secret_key) as r:
        for line in r: ...

Every read is bounded by the chunk size named in the header (a frame may not claim more),
and readers refuse wrong magic, unknown versions, a key of the wrong level, data cut
anywhere and any byte after the end marker.
"""

from __future__ import annotations

import _thread
import io
import os
import stat

import _korvix_native as native
from _korvix_core import DecryptionError, InvalidParameterError, KorvixError, SecurityLevel

from . import _public_keys
from ._levels import Level, by_size, size_hint

# typing costs more to import than all the rest (the command line starts with this module):
# the protocols and aliases below live in _file_types, loaded by __getattr__ on first use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from types import TracebackType
    from typing import Final, Protocol, TypeVar

    from _typeshed import ReadableBuffer, WriteableBuffer

    from ._file_types import (BinarySink, BinarySource, PathOrSink, PathOrSource, Progress,
                              PublicKey, SecretKey)

    _W = TypeVar("_W")

    class _Sealer(Protocol):
        def seal(self, plaintext: ReadableBuffer, /) -> bytes: ...
        def finish(self) -> bytes: ...

    class _Opener(Protocol):
        def open(self, data: ReadableBuffer, start: int, /) -> tuple[bytes, int, int]: ...
        def open_end(self, tag: ReadableBuffer, /) -> None: ...

_TYPE_NAMES = frozenset(("BinarySink", "BinarySource", "HasPublicKey", "HasSecretKey",
                         "PathOrSink", "PathOrSource", "Progress", "PublicKey", "SecretKey"))


def __getattr__(name: str) -> object:
    if name in _TYPE_NAMES:
        from . import _file_types

        return getattr(_file_types, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

__all__ = [
    "DEFAULT_CHUNK_SIZE",
    "MAGIC",
    "MAX_CHUNK_SIZE",
    "VERSION",
    "AlteredDataError",
    "DecryptingReader",
    "EncryptingWriter",
    "FormatError",
    "IncompleteReadError",
    "LevelMismatchError",
    "TruncatedError",
    "decrypt_bytes",
    "decrypt_file",
    "encrypt_bytes",
    "encrypt_file",
    "open_decrypt",
    "open_encrypt",
]

MAGIC: Final = b"KORVIX"
"""The six bytes every korvix file starts with."""
VERSION: Final = 1
"""The format version written and read here: the byte after MAGIC."""
PREFIX_SIZE: Final = len(MAGIC) + 2
DEFAULT_CHUNK_SIZE: Final = 64 << 10
"""Plaintext bytes per frame unless chosen otherwise: 64 KiB, the fastest of the sizes from
64 KiB to 1 MiB in bench/bench_files.py."""
MAX_CHUNK_SIZE: Final = 1 << 24
"""The largest chunk size, the stream's own limit: 16 MiB of plaintext per frame."""
LENGTH_SIZE: Final = 4
TAG_SIZE: Final = 16
NONCE_SIZE: Final = 12
FRAME_OVERHEAD: Final = LENGTH_SIZE + TAG_SIZE
BATCH_SIZE: Final = 512 << 10
"""About this many bytes of frames are sealed or opened per native call (at least one frame):
one release of the interpreter lock per batch rather than per frame lets two threads working
on two files run side by side. 512 KiB kept one thread's speed in memory, where 1 MiB lost
5 to 10 % (the block, its plaintext and the copies between them no longer fit the core's
cache), and scaled as well on two threads (bench/bench_threads.py)."""


def _frames_per_batch(chunk_size: int) -> int:
    return max(1, BATCH_SIZE // (chunk_size + FRAME_OVERHEAD))


# The batch stream objects: private names of _korvix_native (korvix.hazmat shows its public
# ones), typed by the protocols above.
_new_sealer: Callable[[bytes, int, int], tuple[bytes, _Sealer]] = getattr(native,
                                                                          "_stream_sealer_new")
_new_opener: Callable[[bytes, bytes, int], _Opener] = getattr(native, "_stream_opener_new")


def _write_all(dst: BinarySink, data: bytes) -> None:
    """Writes all of `data`, continuing after short writes (raw files, pipes)."""
    while data:
        n = dst.write(data)
        if not isinstance(n, int) or n >= len(data):
            return
        if n <= 0:
            raise OSError("the destination accepted no bytes")
        data = data[n:]


class FormatError(KorvixError):
    """The data is not a well-formed korvix encrypted file."""


class TruncatedError(FormatError):
    """The encrypted data ends before its end marker: it was cut or never finished."""


class LevelMismatchError(KorvixError):
    """The key belongs to another ML-KEM level than the one the file was encrypted for."""


class IncompleteReadError(KorvixError):
    """Not raised any more: a reader closed before its end now reads and verifies the rest
    (raising what that finds). Kept so that code catching it still runs."""


class AlteredDataError(DecryptionError):
    """A frame failed authentication after earlier frames of the same file had verified: the
    key is right, and the data was altered or damaged at `offset` (the byte where frame
    number `frame`, counted from 0, starts in the file)."""

    def __init__(self, frame: int, offset: int) -> None:
        super().__init__(f"frame {frame} (at byte {offset}) failed authentication after"
                         f" {frame} verified frames: the data was altered or damaged there")
        self.frame = frame
        self.offset = offset


def _public_key_bytes(key: object) -> bytes:
    """The bytes of a public key given as bytes, text, or an object holding it."""
    if isinstance(key, bytes):
        return key
    if isinstance(key, str):
        return _public_keys.public_key_from_text(key)[1]
    held = getattr(key, "public_key", None)
    if callable(held):  # cryptography's private key objects: public_key() is a method
        held = held()
    if isinstance(held, bytes):
        return held
    raw = getattr(held if held is not None else key, "public_bytes_raw", None)
    if callable(raw):  # cryptography's ML-KEM public key objects
        value = raw()
        if isinstance(value, bytes):
            return value
    raise TypeError(f"the public key must be bytes, text or an object holding one"
                    f" (a KeyPair, an Identity), not {type(key).__name__}")


def _secret_key_bytes(key: object) -> bytes:
    """The bytes of a secret key given as bytes or an object holding it (Identity, KeyPair)."""
    held = key if isinstance(key, bytes) else getattr(key, "secret_key", None)
    if isinstance(held, bytes):
        return held
    raise TypeError(f"the secret key must be bytes or an object holding one (an Identity,"
                    f" a KeyPair), not {type(key).__name__}")


def _key_level(key: bytes, field: str, what: str, level: SecurityLevel | None) -> Level:
    """The level a key of this length belongs to, checked against `level` when given."""
    found = by_size(field, len(key))
    if found is None:
        raise InvalidParameterError(f"a {len(key)}-byte {what} matches no ML-KEM level"
                                    f"{size_hint(len(key), what.split()[0])}")
    if level is not None and found.level != level:
        raise LevelMismatchError(f"the {what} is an {found.name} key, not ML-KEM-{int(level)}")
    return found


def _check_chunk_size(chunk_size: int) -> None:
    if not 1 <= chunk_size <= MAX_CHUNK_SIZE:
        raise ValueError(f"chunk_size must be 1 to {MAX_CHUNK_SIZE} bytes, not {chunk_size}")


def _input_size(src: object) -> int | None:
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


def _read_some(src: BinarySource, size: int) -> bytes:
    data = src.read(size)
    if data is None:
        raise BlockingIOError("korvix cannot read from a non-blocking source with no data ready")
    return data


def _read_up_to(src: BinarySource, size: int) -> bytes:
    """Up to `size` bytes: fewer only at the end of `src` (short reads are retried)."""
    data = _read_some(src, size)
    if len(data) == size or not data:
        return data if type(data) is bytes else bytes(data)
    parts = [data]
    missing = size - len(data)
    while missing and (more := _read_some(src, missing)):
        parts.append(more)
        missing -= len(more)
    return b"".join(parts)


def _readinto_of(src: object) -> Callable[[memoryview], int | None] | None:
    """The source's readinto, or None if it has none; for a buffered file object its
    readinto1, which makes at most one read of the file below. (Its readinto of a large
    buffer from a pipe loops over reads in C, where a signal's Python handler waits until
    the buffer is full: a Ctrl-C while the other end of a pipe idled would not stop korvix.
    Elsewhere readinto1 may cost a copy: a BytesIO's goes through read1.)"""
    buffered = isinstance(src, (io.BufferedReader, io.BufferedRandom))
    readinto: Callable[[memoryview], int | None] | None = getattr(
        src, "readinto1" if buffered else "readinto", None)
    return readinto


def _readinto_up_to(readinto: Callable[[memoryview], int | None], view: memoryview) -> int:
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


def _read_exact(src: BinarySource, size: int, what: str) -> bytes:
    data = _read_up_to(src, size)
    if len(data) != size:
        raise TruncatedError(f"encrypted data is cut short: it ends {what}")
    return data


def _close(stream: object) -> None:
    """Close a stream this module opened (and so owns)."""
    close = getattr(stream, "close", None)
    if close is not None:
        close()


def _open_writer(dst: PathOrSink, make: Callable[[BinarySink, bool], _W]) -> _W:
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
        _close(file)
        raise


class _Checked(io.BufferedIOBase):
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


class _ChunkWriter(_Checked):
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
            _close(dst)
        super().close()


class EncryptingWriter(_ChunkWriter):
    """A writable binary stream that encrypts everything written to it into a korvix file.

    Data is cut into chunks of `chunk_size` bytes; every chunk but the last is full. Chunks
    are sealed a batch at a time (as many as fill about BATCH_SIZE bytes of frames, at least
    one), so memory holds at most one batch of plaintext plus its frames, and the output
    grows by whole batches. ``close()`` (or leaving a ``with`` block normally) writes the
    last chunk and the end marker; ``abort()``, leaving the block through an exception, or
    dropping the writer unclosed do not, so a reader will refuse the output as cut short.
    ``flush()`` flushes the destination but never ends a chunk early.

    ``open_encrypt`` makes one for a path or a file object. Made directly, it writes the
    prefix and header to `dst` at once; `total` is the input size handed to `progress`, and
    `dst` is closed with the writer only when `owns_dst` is true.
    """

    def __init__(self, dst: BinarySink, public_key: PublicKey, *,
                 level: SecurityLevel | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress | None = None, total: int | None = None,
                 owns_dst: bool = False) -> None:
        super().__init__(dst, progress=progress, total=total, owns_dst=owns_dst)
        key = _public_key_bytes(public_key)
        params = _key_level(key, "public_key_size", "public key", level)
        _check_chunk_size(chunk_size)
        header, self._enc = _new_sealer(key, chunk_size, int(params.level))
        self._chunk_size = chunk_size
        self._batch = chunk_size * _frames_per_batch(chunk_size)
        _write_all(dst, MAGIC + bytes((VERSION, params.id)) + header)

    @property
    def chunk_size(self) -> int:
        """Plaintext bytes per frame; the last frame may hold fewer."""
        return self._chunk_size

    def _write(self, data: ReadableBuffer) -> int:
        """Chunks are sealed and written to the destination a batch at a time, as soon as a
        batch is full; the rest waits for more data or ``close()``."""
        if self.closed:
            raise ValueError("write to a closed korvix writer")
        size = self._batch
        # Whole batches of `data` are sealed where they lie, without a copy.
        view = memoryview(data).cast("B")
        n = len(view)
        pos = 0
        if self._pending:
            pos = min(size - len(self._pending), n)
            self._pending += view[:pos]
            if len(self._pending) == size:
                self._seal(self._pending)
                self._pending.clear()
        while n - pos >= size:
            self._seal(view[pos:pos + size])
            pos += size
        if pos < n:
            self._pending += view[pos:]
        return n

    def _seal(self, batch: bytearray | memoryview) -> None:
        assert self._dst is not None
        _write_all(self._dst, self._enc.seal(batch))
        self._report(len(batch))

    def _finish(self) -> None:
        if self._pending:
            self._seal(self._pending)
            self._pending.clear()
        assert self._dst is not None
        _write_all(self._dst, self._enc.finish())


class _ChunkReader(_Checked):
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
        self._total = _input_size(src) if progress is not None else None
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

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        """At most `size` bytes of verified plaintext (everything to the end when `size` is
        negative or None); fewer only at the verified end."""
        with self._serial():
            return self._unlocked_read(size)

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

    def read1(self, size: int = -1) -> bytes:
        """At most `size` bytes (any number if negative) from the current chunk."""
        with self._serial():
            return self._unlocked_read1(size)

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
            _close(src)



class DecryptingReader(_ChunkReader):
    """A readable binary stream of the plaintext of a korvix file.

    The prefix and header are read when the reader is made, then the first frame alone, and
    from there blocks of frames (as many as fill about BATCH_SIZE bytes, at least one), each
    opened in one native call; ``src.read()`` is never asked for more than the chunk size
    plus a tag (``src.readinto()``, when there is one, fills the block in place). Memory
    holds one block and the plaintext of one block. Each read returns only data from frames
    whose tag has been verified (a failure inside a block is raised after the frames before
    it have been handed out); a refusal (authentication, format, cut data) is raised where
    it is met and every later read raises it again. ``read()`` returns ``b""`` only after
    the end marker has been verified and no byte follows it, so data read before that point
    is authentic but may be incomplete.

    ``close()`` (or leaving a ``with`` block normally) before that verified end reads the
    rest, a block at a time, and raises if it is not authentic or is cut: a consumer that
    stops early (``tarfile`` in stream mode stops at the archive's end marker, before the
    padding) still learns whether the whole file was sound. After a refusal was raised,
    closing is quiet. ``abort()``, or leaving a ``with`` block through an exception, closes
    without reading anything more.

    ``open_decrypt`` makes one for a path or a file object. Made directly, it reads from
    `src`, which is closed with the reader only when `owns_src` is true.
    """

    def __init__(self, src: BinarySource, secret_key: SecretKey, *,
                 level: SecurityLevel | None = None, progress: Progress | None = None,
                 owns_src: bool = False) -> None:
        super().__init__(src, progress=progress, owns_src=owns_src)
        self._frames = 0  # frames verified so far
        # Read but not yet opened: self._raw[self._lo:self._hi] (a block, made on first use).
        self._raw = bytearray()
        self._lo = self._hi = 0
        try:
            secret_key = _secret_key_bytes(secret_key)
            key = _key_level(secret_key, "secret_key_size", "secret key", level)
            params = self._read_prefix()
            if params.level != key.level:
                raise LevelMismatchError(f"the file is encrypted for an {params.name} key,"
                                         f" but the secret key is {key.name}")
            header = self._read(params.capsule_size + NONCE_SIZE + LENGTH_SIZE,
                                "inside the stream header")
            self._chunk_size = int.from_bytes(header[-LENGTH_SIZE:], "big")
            if not 1 <= self._chunk_size <= MAX_CHUNK_SIZE:
                raise FormatError(f"the header's chunk size {self._chunk_size} is out of range")
            frame_size = self._chunk_size + FRAME_OVERHEAD
            self._block = frame_size * _frames_per_batch(self._chunk_size)
            self._dec = _new_opener(header, secret_key, int(params.level))
        except BaseException:
            self._release()
            raise

    @property
    def chunk_size(self) -> int:
        """The chunk size the file's header names: no frame holds more plaintext."""
        return self._chunk_size

    def _read(self, size: int, what: str) -> bytes:
        assert self._src is not None
        data = _read_exact(self._src, size, what)
        self._done += size
        return data

    def _release(self) -> None:
        self._raw = bytearray()  # the block goes with the source
        super()._release()

    def _read_prefix(self) -> Level:
        assert self._src is not None
        prefix = _read_up_to(self._src, PREFIX_SIZE)
        self._done += len(prefix)
        if not prefix:
            raise TruncatedError("no encrypted data: the input is empty")
        if not MAGIC.startswith(prefix[:len(MAGIC)]):
            raise FormatError("not a korvix encrypted file (wrong magic)")
        if len(prefix) < PREFIX_SIZE:
            raise TruncatedError("encrypted data is cut short: it ends inside the korvix prefix")
        version, level_id = prefix[len(MAGIC):]
        if version != VERSION:
            raise FormatError(f"unsupported korvix file version {version} (this reader knows {VERSION})")
        params = by_size("id", level_id)
        if params is None:
            raise FormatError(f"unknown ML-KEM level id {level_id} in the korvix prefix")
        return params

    def _open_frame(self) -> bytes:
        """The plaintext of the next run of complete frames in the buffer, reading more when
        it holds none; the end marker and every refusal are handled here. (The native call
        reads self._raw with the interpreter lock released: the reader's own lock, held by
        the call that got here, keeps other threads from refilling it meanwhile.)"""
        while True:
            raw, pos = self._raw, self._lo
            avail = self._hi - pos
            need = FRAME_OVERHEAD
            if avail >= LENGTH_SIZE:
                length = int.from_bytes(raw[pos:pos + LENGTH_SIZE], "big")
                if length > self._chunk_size:
                    raise FormatError(f"a frame claims {length} bytes, more than the chunk size"
                                      f" {self._chunk_size}")
                need += length
                if avail >= need:
                    return self._open_run(pos) if length else self._open_end(pos)
            self._fill(need)

    def _fill(self, need: int) -> None:
        """Read until the buffer holds `need` unopened bytes and, once a frame has verified,
        on while the source gives all that is asked, up to a block (until then the reader
        takes no more than the first frame: a wrong key costs one frame). A source with
        ``readinto`` fills the block in place (one call for a regular file); ``read()`` is
        never asked for more than the chunk size plus a tag. TruncatedError if the source
        ends first."""
        assert self._src is not None
        avail = self._hi - self._lo
        if not self._raw:
            self._raw = bytearray(self._block)
        elif self._lo:
            self._raw[:avail] = self._raw[self._lo:self._hi]
        self._lo, self._hi = 0, avail
        view = memoryview(self._raw)
        readinto = _readinto_of(self._src)
        limit = self._block if self._frames else need
        most = limit if readinto is not None else self._chunk_size + TAG_SIZE
        while self._hi < limit:
            want = min(most, limit - self._hi)
            if readinto is not None:
                got = readinto(view[self._hi:self._hi + want])
                if got is None:
                    raise BlockingIOError("korvix cannot read from a non-blocking source with no"
                                          " data ready")
            else:
                data = _read_some(self._src, want)
                got = len(data)
                view[self._hi:self._hi + got] = data
            self._hi += got
            if not got or (got < want and self._hi >= need):
                break  # the end, or all the source had ready for now
        if self._hi < need:
            raise TruncatedError("encrypted data is cut short: it ends "
                                 + ("inside a frame" if self._hi else "before the end marker"))

    def _open_run(self, pos: int) -> bytes:
        start = self._done
        try:
            plaintext, end, frames = self._dec.open(memoryview(self._raw)[:self._hi], pos)
        except DecryptionError:
            if self._frames:  # the key opened earlier frames: this one was changed
                raise AlteredDataError(self._frames, start) from None
            raise
        self._lo = end
        self._done += end - pos
        self._frames += frames
        if self._progress is not None and frames > 1:
            # One call per frame, as when frames were opened one at a time (the last one
            # is _next_chunk's); offsets past a short frame are estimates.
            step = self._chunk_size + FRAME_OVERHEAD
            for i in range(1, frames):
                self._progress(min(start + i * step, self._done), self._total)
        return plaintext

    def _open_end(self, pos: int) -> bytes:
        start = self._done
        try:
            self._dec.open_end(self._raw[pos + LENGTH_SIZE:pos + FRAME_OVERHEAD])
        except DecryptionError:
            if self._frames:
                raise AlteredDataError(self._frames, start) from None
            raise
        self._done += FRAME_OVERHEAD
        rest, self._raw = self._hi - pos - FRAME_OVERHEAD, bytearray()
        assert self._src is not None
        if rest or _read_up_to(self._src, 1):
            raise FormatError("unexpected data after the end marker")
        self._eof = True
        return b""

def open_encrypt(dst: PathOrSink, public_key: PublicKey, *, level: SecurityLevel | None = None,
                 chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress | None = None) -> EncryptingWriter:
    """A writer that encrypts to `dst` (a path, created or truncated, or a binary file object).

    The level follows from the public key's size; `level`, if given, must agree with it.
    A file object passed in is flushed but left open when the writer closes.
    """
    return _open_writer(dst, lambda sink, owns: EncryptingWriter(
        sink, public_key, level=level, chunk_size=chunk_size, progress=progress, owns_dst=owns))


def open_decrypt(src: PathOrSource, secret_key: SecretKey, *, level: SecurityLevel | None = None,
                 progress: Progress | None = None) -> DecryptingReader:
    """A reader of the plaintext of the korvix file `src` (a path or a binary file object)."""
    # The reader closes a file it owns when it fails to start.
    if isinstance(src, (str, os.PathLike)):
        return DecryptingReader(open(src, "rb"), secret_key, level=level, progress=progress,
                                owns_src=True)
    return DecryptingReader(src, secret_key, level=level, progress=progress)


def encrypt_file(src: BinarySource, dst: BinarySink, public_key: PublicKey, *,
                 level: SecurityLevel | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress | None = None) -> int:
    """Encrypt everything `src` holds into `dst`; returns the number of plaintext bytes.

    `progress(done, total)` is called after each chunk with the bytes read so far and the
    size of `src` when it is a regular file or a BytesIO (else None).
    """
    total = _input_size(src) if progress is not None else None
    read = 0
    with EncryptingWriter(dst, public_key, level=level, chunk_size=chunk_size,
                          progress=progress, total=total) as writer:
        size = chunk_size * _frames_per_batch(chunk_size)
        readinto = _readinto_of(src)
        if readinto is None:
            while batch := _read_up_to(src, size):
                writer.write(batch)
                read += len(batch)
            return read
        # One buffer for every batch: a fresh one per batch can cost page faults.
        view = memoryview(bytearray(size))
        while n := _readinto_up_to(readinto, view):
            writer.write(view[:n])
            read += n
    return read


def decrypt_file(src: BinarySource, dst: BinarySink, secret_key: SecretKey, *,
                 level: SecurityLevel | None = None, progress: Progress | None = None) -> int:
    """Decrypt the korvix file `src` into `dst`; returns the number of plaintext bytes.

    Each chunk is written to `dst` as soon as it is verified, so on failure `dst` may hold
    a verified prefix of the plaintext: write to a temporary file and keep it only when
    this returns (as the ``korvix decrypt`` command does).
    """
    with DecryptingReader(src, secret_key, level=level, progress=progress) as reader:
        written = 0
        while chunk := reader.read1():  # one whole verified chunk per call
            _write_all(dst, chunk)
            written += len(chunk)
        return written


def encrypt_bytes(data: bytes, public_key: PublicKey, *, level: SecurityLevel | None = None,
                  chunk_size: int = DEFAULT_CHUNK_SIZE) -> bytes:
    """`data` as a korvix file held in memory."""
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, public_key, level=level, chunk_size=chunk_size)
    return out.getvalue()


def decrypt_bytes(data: bytes, secret_key: SecretKey, *, level: SecurityLevel | None = None) -> bytes:
    """The plaintext of a korvix file held in memory."""
    out = io.BytesIO()
    decrypt_file(io.BytesIO(data), out, secret_key, level=level)
    return out.getvalue()
