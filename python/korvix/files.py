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

Over a seekable source (a path, a seekable file object, bytes, an mmap) ``open_decrypt``
returns a ``SeekableReader``: it also seeks, and a read opens only the frames it touches
(docs/random-access.md).

Every read is bounded by the chunk size named in the header (a frame may not claim more),
and readers refuse wrong magic, unknown versions, a key of the wrong level, data cut
anywhere and any byte after the end marker.
"""

from __future__ import annotations

import bisect
import io

import _korvix_native as native
from _korvix_core import DecryptionError, InvalidParameterError, KorvixError, SecurityLevel

from ._chunked_io import (
    ChunkReader,
    ChunkWriter,
    input_size,
    open_reader,
    open_writer,
    read_some,
    read_up_to,
    readinto_of,
    readinto_up_to,
    write_all,
    write_chunks,
)
from ._levels import Level, by_size, size_hint
from ._random_access import (
    Cursor,
    LayoutChanged,
    PositionedSource,
    RandomAccessReader,
    as_stream,
    open_random_access,
)

# typing costs more to import than all the rest (the command line starts with this module):
# the protocols and aliases below live in _file_types, loaded by __getattr__ on first use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Final, Protocol

    from _typeshed import ReadableBuffer

    from ._file_types import BinarySink, BinarySource, PathOrSink, PathOrSource, Progress, PublicKey, SecretKey
    from ._random_access import Buffer

    class _Sealer(Protocol):
        def seal(self, plaintext: ReadableBuffer, /) -> bytes: ...
        def finish(self) -> bytes: ...

    class _Opener(Protocol):
        def open(self, data: ReadableBuffer, start: int, /) -> tuple[bytes, int, int]: ...
        def open_end(self, tag: ReadableBuffer, /) -> None: ...
        def open_at(self, index: int, frame: ReadableBuffer, /) -> bytes: ...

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
    "SeekableReader",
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
        from . import _public_keys  # on first use: most callers pass bytes or a key object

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


def _read_exact(src: BinarySource, size: int, what: str) -> bytes:
    data = read_up_to(src, size)
    if len(data) != size:
        raise TruncatedError(f"encrypted data is cut short: it ends {what}")
    return data


def _read_prefix(src: BinarySource) -> Level:
    prefix = read_up_to(src, PREFIX_SIZE)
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


def _start_stream(src: BinarySource, secret_key: SecretKey, level: SecurityLevel | None
                  ) -> tuple[int, int, _Opener]:
    """Read the prefix and stream header from `src` and key an opener with `secret_key`:
    (the bytes read, the chunk size, the opener)."""
    secret = _secret_key_bytes(secret_key)
    key = _key_level(secret, "secret_key_size", "secret key", level)
    params = _read_prefix(src)
    if params.level != key.level:
        raise LevelMismatchError(f"the file is encrypted for an {params.name} key,"
                                 f" but the secret key is {key.name}")
    header = _read_exact(src, params.capsule_size + NONCE_SIZE + LENGTH_SIZE,
                         "inside the stream header")
    chunk_size = int.from_bytes(header[-LENGTH_SIZE:], "big")
    if not 1 <= chunk_size <= MAX_CHUNK_SIZE:
        raise FormatError(f"the header's chunk size {chunk_size} is out of range")
    return PREFIX_SIZE + len(header), chunk_size, _new_opener(header, secret, int(params.level))


class EncryptingWriter(ChunkWriter):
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
        write_all(dst, MAGIC + bytes((VERSION, params.id)) + header)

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
        write_all(self._dst, self._enc.seal(batch))
        self._report(len(batch))

    def _finish(self) -> None:
        if self._pending:
            self._seal(self._pending)
            self._pending.clear()
        assert self._dst is not None
        write_all(self._dst, self._enc.finish())


class DecryptingReader(ChunkReader):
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
            assert self._src is not None
            self._done, self._chunk_size, self._dec = _start_stream(self._src, secret_key, level)
            frame_size = self._chunk_size + FRAME_OVERHEAD
            self._block = frame_size * _frames_per_batch(self._chunk_size)
        except BaseException:
            self._release()
            raise

    @property
    def chunk_size(self) -> int:
        """The chunk size the file's header names: no frame holds more plaintext."""
        return self._chunk_size

    def _release(self) -> None:
        self._raw = bytearray()  # the block goes with the source
        super()._release()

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
        readinto = readinto_of(self._src)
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
                data = read_some(self._src, want)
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
        if rest or read_up_to(self._src, 1):
            raise FormatError("unexpected data after the end marker")
        self._eof = True
        return b""

class SeekableReader(RandomAccessReader, DecryptingReader):
    """A DecryptingReader that can also seek: what ``open_decrypt`` returns for a seekable
    source (a path, a file object that can seek, bytes, an mmap).

    The prefix and header are read and the key decapsulated once, when the reader is made.
    Frame k lies at a computed offset when every frame but the last is full (as this
    package writes them), and is verified alone (its nonce and associated data hold k); a
    read opens only the frames it touches. ``size()``, ``seek(n, SEEK_END)`` and reading to
    the end first verify the last frame and the end marker, and that nothing follows. A
    file whose frames are not laid out so (a writer that flushed short frames) is found
    out on the first frame that does not fit, and read from then on through a list of the
    frames, made by reading every length field once. A frame that fails authentication
    fails the reads that touch it. Read without seeking, it behaves as a DecryptingReader
    (``close()`` verifies the rest).
    """

    def __init__(self, source: PositionedSource, secret_key: SecretKey, *,
                 level: SecurityLevel | None = None) -> None:
        RandomAccessReader.__init__(self, source, 1)
        self._verified_any = False  # a frame opened: the key is right
        # (frame offsets in the source, the end marker's last; plaintext offsets) once the
        # file turned out not to hold full frames, or None while it seems to
        self._frame_list: tuple[list[int], list[int]] | None = None
        self._cut: KorvixError | None = None  # found listing the frames: raised at their end
        try:
            self._data, self._chunk_size, self._dec = _start_stream(Cursor(source), secret_key,
                                                                    level)
        except BaseException:
            self._abort()
            raise
        self._plain_chunk = self._chunk_size
        self._end = source.size
        # Every frame full but the last, then the end marker: n frames, the last of L bytes.
        frame = self._chunk_size + FRAME_OVERHEAD
        body = self._end - self._data - FRAME_OVERHEAD
        self._frame_count = -(-body // frame) if body > 0 else 0
        self._last_length = body - (self._frame_count - 1) * frame - FRAME_OVERHEAD
        if body < 0 or (self._frame_count and self._last_length < 1):
            self._frame_count = -1  # no such layout: the frames are listed on first use

    def _chunk_count(self) -> int:
        if self._frame_count < 0:
            self._frame_list = self._list_frames()
            self._frame_count = len(self._frame_list[1])
        return self._frame_count

    def _expected(self, index: int) -> tuple[int, int]:
        """Where frame `index` starts in the source and the length its field should hold."""
        if self._frame_list is not None:
            offsets = self._frame_list[0]
            return offsets[index], offsets[index + 1] - offsets[index] - FRAME_OVERHEAD
        frame = self._chunk_size + FRAME_OVERHEAD
        length = self._last_length if index == self._frame_count - 1 else self._chunk_size
        return self._data + index * frame, length

    def _locate(self, index: int) -> tuple[int, int]:
        offset, length = self._expected(index)
        return offset, length + FRAME_OVERHEAD * (2 if self._marker_after(index) else 1)

    def _marker_after(self, index: int) -> bool:
        """Whether the end marker should follow frame `index`: the last, in a sound list."""
        return index == self._frame_count - 1 and self._cut is None

    def _start_of(self, index: int) -> int:
        if self._frame_list is not None:
            return self._frame_list[1][index]
        return super()._start_of(index)

    def _index_at(self, position: int) -> int:
        if self._frame_list is not None:
            return max(bisect.bisect_right(self._frame_list[1], position) - 1, 0)
        return super()._index_at(position)

    def _open_at(self, index: int, data: bytes | memoryview, last: bool) -> bytes:
        offset, length = self._expected(index)
        marker = self._marker_after(index)
        end = length + FRAME_OVERHEAD
        if (len(data) < end + FRAME_OVERHEAD * marker
                or int.from_bytes(data[:LENGTH_SIZE], "big") != length
                or (marker and any(data[end:end + LENGTH_SIZE]))):
            self._relayout()
        try:
            plain = self._dec.open_at(index, data[LENGTH_SIZE:end])
            if marker:
                self._dec.open_at(index + 1, data[end + LENGTH_SIZE:end + FRAME_OVERHEAD])
        except DecryptionError:
            self._relayout()  # the frame may hold another index than its place suggests
            if self._verified_any:
                raise AlteredDataError(index, offset) from None
            raise
        self._verified_any = True
        return plain

    def _verify_end(self) -> int:
        if self._chunk_count() and self._cut is None:
            return super()._verify_end()
        if self._cut is not None:
            raise self._cut
        offset = self._frame_list[0][-1] if self._frame_list is not None else self._data
        marker = bytes(self._source_read(offset, FRAME_OVERHEAD))
        if len(marker) < FRAME_OVERHEAD or any(marker[:LENGTH_SIZE]):
            self._relayout()
        self._dec.open_at(0, marker[LENGTH_SIZE:])
        return 0

    def _source_read(self, offset: int, size: int) -> bytes | memoryview:
        if self._source is None:
            raise ValueError("read from a closed korvix reader")
        return self._source.read_at(offset, size)

    def _relayout(self) -> None:
        """List the frames, if not done yet, and start the call over when that moves them."""
        if self._frame_list is None:
            self._frame_count = -1
            self._chunk_count()
            self._cached = (-1, b"")
            raise LayoutChanged

    def _list_frames(self) -> tuple[list[int], list[int]]:
        """Every frame's offset (then the end marker's) and plaintext offset, from the
        length fields. The refusals of a one-pass reader (a frame too long, data cut short,
        data after the end marker) are kept in _cut, raised by reads past the frames that
        are whole."""
        offsets: list[int] = []
        starts: list[int] = []
        at, plain = self._data, 0
        while True:
            field = bytes(self._source_read(at, LENGTH_SIZE))
            length = int.from_bytes(field, "big")
            if len(field) < LENGTH_SIZE:
                self._cut = TruncatedError("encrypted data is cut short: it ends " + (
                    "inside a frame" if field else "before the end marker"))
            elif length > self._chunk_size:
                self._cut = FormatError(f"a frame claims {length} bytes, more than the chunk"
                                        f" size {self._chunk_size}")
            elif at + length + FRAME_OVERHEAD > self._end:
                self._cut = TruncatedError("encrypted data is cut short: it ends inside a frame")
            elif not length and at + FRAME_OVERHEAD < self._end:
                self._cut = FormatError("unexpected data after the end marker")
            if self._cut is not None or not length:
                offsets.append(at)
                return offsets, starts
            offsets.append(at)
            starts.append(plain)
            at += length + FRAME_OVERHEAD
            plain += length


def open_encrypt(dst: PathOrSink, public_key: PublicKey, *, level: SecurityLevel | None = None,
                 chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress | None = None) -> EncryptingWriter:
    """A writer that encrypts to `dst` (a path, created or truncated, or a binary file object).

    The level follows from the public key's size; `level`, if given, must agree with it.
    A file object passed in is flushed but left open when the writer closes.
    """
    return open_writer(dst, lambda sink, owns: EncryptingWriter(
        sink, public_key, level=level, chunk_size=chunk_size, progress=progress, owns_dst=owns))


def open_decrypt(src: PathOrSource | Buffer, secret_key: SecretKey, *,
                 level: SecurityLevel | None = None,
                 progress: Progress | None = None) -> DecryptingReader:
    """A reader of the plaintext of the korvix file `src` (a path, a binary file object, or
    a bytes-like object or mmap holding the file).

    A seekable source gives a SeekableReader: ``seekable()`` is True and reads open only
    the frames they touch. A source that cannot seek (a pipe) or a `progress` callback give
    a one-pass DecryptingReader, whose ``seekable()`` is False."""
    def one_pass(source: BinarySource, owns: bool) -> DecryptingReader:
        return DecryptingReader(source, secret_key, level=level, progress=progress,
                                owns_src=owns)

    if progress is not None:
        return open_reader(as_stream(src), one_pass)
    return open_random_access(src, lambda source: SeekableReader(source, secret_key,
                                                                 level=level), one_pass)


def encrypt_file(src: BinarySource, dst: BinarySink, public_key: PublicKey, *,
                 level: SecurityLevel | None = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                 progress: Progress | None = None) -> int:
    """Encrypt everything `src` holds into `dst`; returns the number of plaintext bytes.

    `progress(done, total)` is called after each chunk with the bytes read so far and the
    size of `src` when it is a regular file or a BytesIO (else None).
    """
    total = input_size(src) if progress is not None else None
    read = 0
    with EncryptingWriter(dst, public_key, level=level, chunk_size=chunk_size,
                          progress=progress, total=total) as writer:
        size = chunk_size * _frames_per_batch(chunk_size)
        readinto = readinto_of(src)
        if readinto is None:
            while batch := read_up_to(src, size):
                writer.write(batch)
                read += len(batch)
            return read
        # One buffer for every batch: a fresh one per batch can cost page faults.
        view = memoryview(bytearray(size))
        while n := readinto_up_to(readinto, view):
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
        return write_chunks(reader, dst)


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
