"""Chunked encryption of large messages: Cobblestone-128 and Cobblestone-256.

c2sp.org/chunked-encryption cuts a message into 16 KiB chunks sealed with AES-GCM under a
key, base nonce and 32-byte key commitment derived with HKDF-Expand-SHA-512 from an input key,
a random 24-byte salt and an optional context. Cobblestone-128 uses AES-128-GCM and a 16-byte
input key, Cobblestone-256 AES-256-GCM and a 32-byte one. The ciphertext is
``salt || commitment || chunks``: 56 bytes plus 16 per chunk, the final chunk always shorter
than 16 KiB (possibly empty), which is what marks the end.

- ``Cobblestone128Encryptor`` / ``Cobblestone128Decryptor`` and the 256 pair: streaming, one
  message per object, ``update``/``update_into`` then ``finalize`` once (the interface of
  ``cryptography.cobblestone``);
- ``encrypt``/``decrypt`` and ``encrypt_into``/``decrypt_into``: one call for a whole message
  (the suite follows the key's length), large ones on several threads;
- ``open_decrypt``/``decrypt_range``: random access to a ciphertext on a seekable source,
  decrypting and verifying only the chunks a read touches.

A failed verification (wrong key or context, damaged, cut or extended ciphertext) raises
``InvalidTagError``, a ``korvix.DecryptionError`` that is also a ``ValueError``. No plaintext
is ever handed out before its chunk has verified.
"""

from __future__ import annotations

import _thread
import functools
import operator
import os

import _korvix_native as _native
from _korvix_core import DecryptionError, InvalidParameterError

from ._random_access import PositionedSource, RandomAccessReader, positioned

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from concurrent.futures import ThreadPoolExecutor
    from typing import Final, Protocol

    from _typeshed import ReadableBuffer, WriteableBuffer

    from ._file_types import PathOrSource

    class _ChunkKey(Protocol):
        """One message's AES-GCM key and base nonce: runs of chunks from chunk `index` on."""

        def seal(self, index: int, data: ReadableBuffer, final: bool, prefix: ReadableBuffer,
                 /) -> bytes: ...
        def open(self, index: int, data: ReadableBuffer, final: bool, prefix: ReadableBuffer,
                 /) -> bytes: ...
        def seal_into(self, index: int, data: ReadableBuffer, final: bool,
                      buf: WriteableBuffer, /) -> int: ...
        def open_into(self, index: int, data: ReadableBuffer, final: bool,
                      buf: WriteableBuffer, /) -> int: ...

    class _ChunkJob(Protocol):
        """A whole message in shares run by several threads, handed out once all succeed."""

        def run(self, part: int, /) -> None: ...
        def result(self) -> bytes: ...

__all__ = [
    "CHUNK_SIZE",
    "HEADER_SIZE",
    "TAG_SIZE",
    "Cobblestone128Decryptor",
    "Cobblestone128Encryptor",
    "Cobblestone256Decryptor",
    "Cobblestone256Encryptor",
    "ChunkedReader",
    "InvalidTagError",
    "ciphertext_size",
    "decrypt",
    "decrypt_into",
    "decrypt_range",
    "encrypt",
    "encrypt_into",
    "open_decrypt",
    "plaintext_size",
]

CHUNK_SIZE: Final = 16384
"""Plaintext bytes of every chunk but the final one (which holds fewer)."""
TAG_SIZE: Final = 16
"""AES-GCM tag bytes after each chunk."""
SALT_SIZE: Final = 24
COMMITMENT_SIZE: Final = 32
HEADER_SIZE: Final = SALT_SIZE + COMMITMENT_SIZE
"""The salt and the key commitment before the first chunk."""
_SEALED: Final = CHUNK_SIZE + TAG_SIZE
_MAX_CHUNKS: Final = 1 << 38  # chunk indices are 38-bit counters


class InvalidTagError(DecryptionError, ValueError):
    """The ciphertext does not verify under this key and context: a wrong key or context,
    or a damaged, cut or extended ciphertext."""


def _bytes_like(value: ReadableBuffer, name: str) -> memoryview:
    try:
        view = memoryview(value)
    except TypeError:
        raise TypeError(f"{name} must be a bytes-like object, not"
                        f" {type(value).__name__}") from None
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def _writable(value: WriteableBuffer, name: str) -> memoryview:
    view = _bytes_like(value, name)
    if view.readonly:
        raise TypeError(f"{name} must be a writable bytes-like object (a bytearray, a writable"
                        " memoryview ...)")
    return view


class _Suite:
    """One instantiation: its name, the AEAD's key length and registry name."""

    def __init__(self, name: str, key_size: int, aead: bytes) -> None:
        self.name, self.key_size, self.aead = name, key_size, aead

    def check_key(self, key: ReadableBuffer) -> memoryview:
        view = _bytes_like(key, "key")
        if len(view) != self.key_size:
            raise InvalidParameterError(f"a {self.name} key must be {self.key_size} bytes, not"
                                        f" {len(view)}")
        return view


_COBBLESTONE_128: Final = _Suite("Cobblestone-128", 16, b"AEAD_AES_128_GCM")
_COBBLESTONE_256: Final = _Suite("Cobblestone-256", 32, b"AEAD_AES_256_GCM")


def _suite_for(key: ReadableBuffer) -> tuple[_Suite, memoryview]:
    view = _bytes_like(key, "key")
    for suite in (_COBBLESTONE_128, _COBBLESTONE_256):
        if len(view) == suite.key_size:
            return suite, view
    raise InvalidParameterError(f"the key must be 16 bytes (Cobblestone-128) or 32 bytes"
                                f" (Cobblestone-256), not {len(view)}")


# The private entry points of _korvix_native behind this module (korvix.hazmat shows its
# public ones), typed by the protocols above.
_native_seal_key: Callable[[ReadableBuffer, ReadableBuffer, ReadableBuffer | None],
                           tuple[bytes, _ChunkKey]] = getattr(_native, "_chunked_seal_key")
_native_open_key: Callable[[ReadableBuffer, ReadableBuffer, ReadableBuffer],
                           _ChunkKey] = getattr(_native, "_chunked_open_key")
_seal_job: Callable[[_ChunkKey, ReadableBuffer, ReadableBuffer, int],
                    _ChunkJob] = getattr(_native, "_chunked_seal_job")
_open_job: Callable[[_ChunkKey, ReadableBuffer, int], _ChunkJob] = getattr(_native,
                                                                            "_chunked_open_job")


def _seal_key(key: memoryview, context: ReadableBuffer,
              salt: ReadableBuffer | None = None) -> tuple[bytes, _ChunkKey]:
    """(salt || commitment, the message's chunk key) for a new message; a random salt unless
    one is given (tests reproduce published ciphertexts this way)."""
    return _native_seal_key(key, _bytes_like(context, "context"), salt)


def _open_key(key: memoryview, header: ReadableBuffer, context: ReadableBuffer) -> _ChunkKey:
    """The chunk key of the message whose first 56 bytes are `header`, once its commitment
    matches the key and context (InvalidTagError otherwise)."""
    try:
        return _native_open_key(key, header, _bytes_like(context, "context"))
    except DecryptionError:
        raise InvalidTagError("the key commitment does not match: wrong key or context, or a"
                              " damaged header") from None


def _tag_failure(what: str) -> InvalidTagError:
    return InvalidTagError(f"{what} failed authentication: wrong key or context, or a damaged"
                           " ciphertext")


# ---------------------------------------------------------------- sizes


def ciphertext_size(plaintext_len: int) -> int:
    """The ciphertext length of a message of `plaintext_len` bytes."""
    if plaintext_len < 0:
        raise InvalidParameterError("a length cannot be negative")
    return HEADER_SIZE + plaintext_len + (plaintext_len // CHUNK_SIZE + 1) * TAG_SIZE


def _split(ciphertext_len: int) -> tuple[int, int]:
    """(full chunks, sealed bytes of the final chunk) of a ciphertext length, or
    InvalidTagError for a length no message has (cut or extended)."""
    full, rest = divmod(ciphertext_len - HEADER_SIZE, _SEALED)
    if ciphertext_len < HEADER_SIZE + TAG_SIZE or rest < TAG_SIZE:
        raise InvalidTagError(f"{ciphertext_len} bytes cannot be a whole ciphertext: it was cut"
                              " short or extended")
    return full, rest


def plaintext_size(ciphertext_len: int) -> int:
    """The plaintext length of a ciphertext of `ciphertext_len` bytes (InvalidTagError for a
    length no message has: the ciphertext was cut or extended)."""
    full, rest = _split(ciphertext_len)
    return full * CHUNK_SIZE + rest - TAG_SIZE


# ---------------------------------------------------------------- threads

_MIN_PER_THREAD: Final = 1 << 20  # smaller shares cost more to hand over than they save
_pool: ThreadPoolExecutor | None = None
_pool_workers = 0
_pool_lock = _thread.allocate_lock()


def _default_threads() -> int:
    return max(1, min(os.cpu_count() or 1, 8))


def _thread_count(work: int, threads: int | None) -> int:
    if threads is None:
        threads = _default_threads()
    elif operator.index(threads) < 1:  # TypeError for what is not an integer
        raise InvalidParameterError("threads must be a positive integer")
    return max(1, min(threads, work // _MIN_PER_THREAD))


def _run_all(tasks: list[Callable[[], object]]) -> None:
    """Runs the tasks, all but the first on the shared pool (the native calls release the
    interpreter lock), and raises the first failure once every task has ended."""
    global _pool, _pool_workers
    if len(tasks) > 1:
        with _pool_lock:
            if _pool is None or _pool_workers < len(tasks) - 1:
                from concurrent.futures import ThreadPoolExecutor

                _pool_workers = max(len(tasks) - 1, _default_threads() - 1)
                _pool = ThreadPoolExecutor(_pool_workers, thread_name_prefix="korvix-chunked")
            pool = _pool
        futures = [pool.submit(task) for task in tasks[1:]]
    else:
        futures = []
    failure: BaseException | None = None
    try:
        tasks[0]()
    except BaseException as first:
        failure = first
    for future in futures:  # every one waited for: none may still write when this returns
        other = future.exception()
        if failure is None:
            failure = other
    if failure is not None:
        raise failure


def _run_job(job: _ChunkJob, parts: int) -> bytes:
    _run_all([functools.partial(job.run, i) for i in range(parts)])
    return job.result()


def _shares(chunks: int, parts: int) -> list[tuple[int, int]]:
    """`chunks` chunk indices cut into `parts` consecutive ranges [first, end)."""
    per = -(-chunks // parts)
    return [(i, min(i + per, chunks)) for i in range(0, chunks, per)]


def _seal_message(ck: _ChunkKey, data: memoryview, out: memoryview,
                  threads: int | None) -> None:
    """All chunks of the message `data` into `out` (exactly their sealed size)."""
    n = len(data)
    chunks = n // CHUNK_SIZE + 1

    def task(first: int, end: int) -> Callable[[], object]:
        final = end == chunks
        p0, p1 = first * CHUNK_SIZE, min(end * CHUNK_SIZE, n)
        o0 = first * _SEALED
        o1 = o0 + (p1 - p0) + (end - first) * TAG_SIZE
        return lambda: ck.seal_into(first, data[p0:p1], final, out[o0:o1])

    _run_all([task(a, b) for a, b in _shares(chunks, _thread_count(n, threads))])


def _open_message(ck: _ChunkKey, body: memoryview, out: memoryview,
                  threads: int | None) -> None:
    """The chunks `body` (everything after the header) into `out` (their plaintext size)."""
    chunks = _split(HEADER_SIZE + len(body))[0] + 1

    def task(first: int, end: int) -> Callable[[], object]:
        final = end == chunks
        i0, i1 = first * _SEALED, min(end * _SEALED, len(body))
        o0 = first * CHUNK_SIZE
        o1 = o0 + (i1 - i0) - (end - first) * TAG_SIZE
        return lambda: ck.open_into(first, body[i0:i1], final, out[o0:o1])

    try:
        _run_all([task(a, b) for a, b in _shares(chunks, _thread_count(len(body), threads))])
    except DecryptionError:
        out[:] = bytes(len(out))
        raise _tag_failure("a chunk") from None


# ---------------------------------------------------------------- one call


def encrypt(key: ReadableBuffer, data: ReadableBuffer, *, context: ReadableBuffer = b"",
            threads: int | None = None) -> bytes:
    """The ciphertext of `data` under `key` (16 bytes: Cobblestone-128, 32: Cobblestone-256)
    and `context`. Messages of megabytes are sealed on up to `threads` threads (default:
    the CPUs, at most 8)."""
    _, key_view = _suite_for(key)
    view = _bytes_like(data, "data")
    header, ck = _seal_key(key_view, context)
    parts = _thread_count(len(view), threads)
    if parts == 1:
        return ck.seal(0, view, True, header)
    return _run_job(_seal_job(ck, view, header, parts), parts)


def encrypt_into(key: ReadableBuffer, data: ReadableBuffer, buf: WriteableBuffer, *,
                 context: ReadableBuffer = b"", threads: int | None = None) -> int:
    """``encrypt`` into `buf`, a writable buffer of at least ``ciphertext_size(len(data))``
    bytes apart from `data`; returns the bytes written."""
    _, key_view = _suite_for(key)
    view, out = _bytes_like(data, "data"), _writable(buf, "buf")
    size = ciphertext_size(len(view))
    if len(out) < size:
        raise InvalidParameterError(f"buf must be at least {size} bytes")
    header, ck = _seal_key(key_view, context)
    out[:HEADER_SIZE] = header
    _seal_message(ck, view, out[HEADER_SIZE:size], threads)
    return size


def decrypt(key: ReadableBuffer, data: ReadableBuffer, *, context: ReadableBuffer = b"",
            threads: int | None = None) -> bytes:
    """The plaintext of the ciphertext `data`, or InvalidTagError."""
    _, key_view = _suite_for(key)
    view = _bytes_like(data, "data")
    plaintext_size(len(view))  # a length no message has fails before anything else
    ck = _open_key(key_view, view[:HEADER_SIZE], context)
    body, parts = view[HEADER_SIZE:], _thread_count(len(view), threads)
    try:
        if parts == 1:
            return ck.open(0, body, True, b"")
        return _run_job(_open_job(ck, body, parts), parts)
    except DecryptionError:
        raise _tag_failure("a chunk") from None


def decrypt_into(key: ReadableBuffer, data: ReadableBuffer, buf: WriteableBuffer, *,
                 context: ReadableBuffer = b"", threads: int | None = None) -> int:
    """``decrypt`` into `buf`, a writable buffer of at least ``plaintext_size(len(data))``
    bytes apart from `data`; returns the bytes written. On a failure the plaintext part of
    `buf` holds zeros."""
    _, key_view = _suite_for(key)
    view, out = _bytes_like(data, "data"), _writable(buf, "buf")
    size = plaintext_size(len(view))
    if len(out) < size:
        raise InvalidParameterError(f"buf must be at least {size} bytes")
    ck = _open_key(key_view, view[:HEADER_SIZE], context)
    _open_message(ck, view[HEADER_SIZE:], out[:size], threads)
    return size


# ---------------------------------------------------------------- streaming


class _Streaming:
    """What both directions share: the suite, one message per object, calls from several
    threads refused while one is running (the chunks are cut in the order of the calls)."""

    _suite: _Suite

    def __init__(self) -> None:
        self._busy = _thread.allocate_lock()
        self._done = False

    @classmethod
    def generate_key(cls) -> bytes:
        """A new random key of this suite's length (from the operating system's generator)."""
        return os.urandom(cls._suite.key_size)

    def _enter(self) -> None:
        """Claims the object for a call (the caller releases self._busy), or raises."""
        if not self._busy.acquire(False):
            raise RuntimeError(f"this {type(self).__name__} is in use by another thread")
        refusal = self._refusal()
        if refusal is not None:
            self._busy.release()
            raise refusal

    def _refusal(self) -> Exception | None:
        if self._done:
            return InvalidParameterError(f"this {type(self).__name__} was already finalized")
        return None

    def _fit(self, buf: WriteableBuffer, size: int) -> memoryview:
        out = _writable(buf, "buf")
        if len(out) < size:
            raise InvalidParameterError(f"buf must be at least {size} bytes")
        return out[:size]


class _Encryptor(_Streaming):
    def __init__(self, key: ReadableBuffer, context: ReadableBuffer = b"") -> None:
        super().__init__()
        self._header, self._key = _seal_key(self._suite.check_key(key), context)
        self._pending = bytearray()  # fewer than CHUNK_SIZE bytes waiting for their chunk
        self._index: int = 0  # the next chunk's

    def _plan(self, n: int) -> tuple[int, int]:
        """(output bytes, whole chunks) of an update with `n` more bytes."""
        chunks = (len(self._pending) + n) // CHUNK_SIZE
        if self._index + chunks >= _MAX_CHUNKS:
            raise InvalidParameterError("a message holds at most 2^38 - 1 full chunks")
        return len(self._header) + chunks * _SEALED, chunks

    def _emit(self, view: memoryview, chunks: int, out: memoryview | None) -> bytes | None:
        """Seals `chunks` whole chunks (the pending bytes first, then `view`), keeps the rest
        pending; into `out` when given, else as new bytes. The state moves on only once
        everything is sealed."""
        head, index, used = self._header, self._index, 0
        if chunks and self._pending:  # complete the pending chunk first
            used = CHUNK_SIZE - len(self._pending)
            head = self._key.seal(index, bytes(self._pending + view[:used]), False, head)
            index, chunks = index + 1, chunks - 1
        run = view[used:used + chunks * CHUNK_SIZE]
        if out is None:
            result: bytes | None = self._key.seal(index, run, False, head)
        else:
            out[:len(head)] = head
            self._key.seal_into(index, run, False, out[len(head):])
            result = None
        rest = view[used + len(run):]
        self._pending = self._pending + rest if not used and not run else bytearray(rest)
        self._header, self._index = b"", index + chunks
        return result

    def update(self, data: ReadableBuffer) -> bytes:
        """The ciphertext of the chunks `data` completes (the header with the first call)."""
        self._enter()
        try:
            view = _bytes_like(data, "data")
            _, chunks = self._plan(len(view))
            result = self._emit(view, chunks, None)
            assert result is not None
            return result
        finally:
            self._busy.release()

    def update_into(self, data: ReadableBuffer, buf: WriteableBuffer) -> int:
        """``update`` into `buf`, which must hold at least the bytes this call writes (the
        header, and 16 KiB + 16 per chunk completed); returns their number."""
        self._enter()
        try:
            view = _bytes_like(data, "data")
            size, chunks = self._plan(len(view))
            self._emit(view, chunks, self._fit(buf, size))
            return size
        finally:
            self._busy.release()

    def finalize(self) -> bytes:
        """The final chunk (and the header, if no update came before); the encryptor cannot
        be used afterwards."""
        self._enter()
        try:
            self._done = True
            tail = self._key.seal(self._index, bytes(self._pending), True, self._header)
            self._pending = bytearray()
            del self._key
            return tail
        finally:
            self._busy.release()


class _Decryptor(_Streaming):
    def __init__(self, key: ReadableBuffer, context: ReadableBuffer = b"") -> None:
        super().__init__()
        self._input_key = bytes(self._suite.check_key(key))
        self._context = bytes(_bytes_like(context, "context"))
        self._key: _ChunkKey | None = None  # once the header has verified
        self._pending = bytearray()  # input not yet opened
        self._index: int = 0  # the next chunk's
        self._failure: InvalidTagError | None = None

    def _refusal(self) -> Exception | None:
        # After a failure every call fails the same way, never with a clean end.
        return self._failure or super()._refusal()

    def _fail(self, error: InvalidTagError) -> InvalidTagError:
        self._failure, self._key, self._pending = error, None, bytearray()
        return error

    def _start(self, view: memoryview) -> memoryview:
        """Takes the header from the pending bytes and `view` once all 56 are there; returns
        what of `view` is left."""
        if self._key is not None or len(self._pending) + len(view) < HEADER_SIZE:
            return view
        used = HEADER_SIZE - len(self._pending)
        header = bytes(self._pending + view[:used])
        self._pending = bytearray()
        try:
            self._key = _open_key(memoryview(self._input_key), header, self._context)
        except InvalidTagError as exc:
            raise self._fail(exc) from None
        self._input_key = b""
        return view[used:]

    def _plan(self, n: int) -> int:
        """Whole chunks the next update opens: every complete one is, since only the final
        chunk is short, and a full one is never final."""
        if self._key is None:
            return 0
        return (len(self._pending) + n) // _SEALED

    def _emit(self, view: memoryview, chunks: int, out: memoryview | None) -> bytes | None:
        if chunks == 0:
            self._pending += view
            return b""
        assert self._key is not None
        used = 0
        try:
            if self._pending:
                used = _SEALED - len(self._pending)
                head = self._key.open(self._index, bytes(self._pending + view[:used]), False, b"")
                self._index, chunks = self._index + 1, chunks - 1
            else:
                head = b""
            run = view[used:used + chunks * _SEALED]
            index, rest = self._index, view[used + len(run):]
            if out is None:
                result: bytes | None = self._key.open(index, run, False, head)
            else:
                out[:len(head)] = head
                self._key.open_into(index, run, False, out[len(head):])
                result = None
        except DecryptionError:
            if out is not None:
                out[:] = bytes(len(out))
            raise self._fail(_tag_failure(f"chunk {self._index}")) from None
        self._pending = bytearray(rest)
        self._index += chunks
        return result

    def _update(self, data: ReadableBuffer, buf: WriteableBuffer | None) -> bytes | int:
        self._enter()
        try:
            view = self._start(_bytes_like(data, "data"))
            chunks = self._plan(len(view))
            if buf is None:
                result = self._emit(view, chunks, None)
                assert result is not None
                return result
            size = chunks * CHUNK_SIZE
            self._emit(view, chunks, self._fit(buf, size))
            return size
        finally:
            self._busy.release()

    def update(self, data: ReadableBuffer) -> bytes:
        """The plaintext of the chunks `data` completes, each verified before it is returned
        (InvalidTagError otherwise; every later call raises it again)."""
        result = self._update(data, None)
        assert isinstance(result, bytes)
        return result

    def update_into(self, data: ReadableBuffer, buf: WriteableBuffer) -> int:
        """``update`` into `buf`, which must hold at least the bytes this call writes (16 KiB
        per chunk completed); returns their number."""
        result = self._update(data, buf)
        assert isinstance(result, int)
        return result

    def finalize(self) -> bytes:
        """The plaintext of the final chunk, once it verifies: InvalidTagError when the
        ciphertext was cut short (or is no ciphertext at all). The decryptor cannot be used
        afterwards."""
        self._enter()
        try:
            self._done = True
            pending, self._pending = bytes(self._pending), bytearray()
            if self._key is None or not TAG_SIZE <= len(pending) < _SEALED:
                raise self._fail(InvalidTagError("the ciphertext was cut short"))
            try:
                return self._key.open(self._index, pending, True, b"")
            except DecryptionError:
                raise self._fail(_tag_failure("the final chunk")) from None
            finally:
                self._key = None
        finally:
            self._busy.release()


class Cobblestone128Encryptor(_Encryptor):
    """Encrypts one message with Cobblestone-128 under a 16-byte key: ``update`` (or
    ``update_into``) any number of times, then ``finalize`` once; the concatenation of the
    results is the ciphertext."""

    _suite = _COBBLESTONE_128


class Cobblestone256Encryptor(_Encryptor):
    """``Cobblestone128Encryptor`` with AES-256-GCM and a 32-byte key."""

    _suite = _COBBLESTONE_256


class Cobblestone128Decryptor(_Decryptor):
    """Decrypts one Cobblestone-128 message under a 16-byte key: ``update`` (or
    ``update_into``) with the ciphertext in pieces of any size, then ``finalize`` once, which
    verifies that the message ended where it should."""

    _suite = _COBBLESTONE_128


class Cobblestone256Decryptor(_Decryptor):
    """``Cobblestone128Decryptor`` with AES-256-GCM and a 32-byte key."""

    _suite = _COBBLESTONE_256


# ---------------------------------------------------------------- random access


class ChunkedReader(RandomAccessReader):
    """A readable, seekable binary file of a message's plaintext over a seekable ciphertext
    (``open_decrypt`` makes one). The key commitment is checked when it is made; each read
    then decrypts and verifies only the chunks it touches, so a damaged chunk fails only the
    reads that touch it (with InvalidTagError). A read that reaches the end, ``seek`` from
    the end and ``size()`` first verify the final chunk: the length a ciphertext claims is
    authenticated before it is used. Threads sharing a reader take turns."""

    def __init__(self, source: PositionedSource, key: memoryview, context: ReadableBuffer) -> None:
        super().__init__(source, CHUNK_SIZE)
        if source.size < HEADER_SIZE:
            raise InvalidTagError(f"{source.size} bytes cannot be a ciphertext: it was cut short")
        self._key = _open_key(key, source.read_at(0, HEADER_SIZE), context)
        full, rest = divmod(source.size - HEADER_SIZE, _SEALED)
        self._chunks = full + 1  # the final one may be damaged: fewer bytes than a tag
        self._final_sealed = rest

    def _chunk_count(self) -> int:
        return self._chunks

    def _locate(self, index: int) -> tuple[int, int]:
        return HEADER_SIZE + index * _SEALED, self._final_sealed if index == self._chunks - 1 \
            else _SEALED

    def _open_at(self, index: int, data: bytes | memoryview, last: bool) -> bytes:
        if len(data) < TAG_SIZE:
            raise InvalidTagError("the ciphertext was cut short or extended: it ends inside a"
                                  " chunk's tag")
        try:
            return self._key.open(index, data, last, b"")
        except DecryptionError:
            raise _tag_failure(f"chunk {index}") from None


def open_decrypt(source: PathOrSource | ReadableBuffer, key: ReadableBuffer, *,
                 context: ReadableBuffer = b"") -> ChunkedReader:
    """A ``ChunkedReader`` of the message in `source` (a path, a seekable binary file object,
    a bytes-like object or an mmap) under `key` (16 bytes: Cobblestone-128, 32:
    Cobblestone-256) and `context`. InvalidTagError at once when the key commitment does not
    match."""
    _, key_view = _suite_for(key)
    if isinstance(source, (str, os.PathLike)):
        src = positioned(open(source, "rb"), owns=True)
    else:
        src = positioned(source)
    if src is None:
        raise InvalidParameterError("random access needs a seekable source: a path, a file"
                                    " opened for reading, a bytes-like object or an mmap")
    try:
        return ChunkedReader(src, key_view, context)
    except BaseException:
        src.close()
        raise


def decrypt_range(source: PathOrSource | ReadableBuffer, key: ReadableBuffer, offset: int,
                  length: int, *, context: ReadableBuffer = b"") -> bytes:
    """Plaintext bytes [offset, offset + length) of the message in `source`, decrypting only
    the chunks they lie in; InvalidParameterError when the range ends past the message."""
    if offset < 0 or length < 0:
        raise InvalidParameterError("offset and length cannot be negative")
    reader = open_decrypt(source, key, context=context)
    try:
        reader.seek(offset)
        data = reader.read(length)
        if len(data) < length:
            raise InvalidParameterError(f"the range ends past the end of the message"
                                        f" ({reader.size()} bytes)")
        return data
    finally:
        reader.abort()  # not close(): that would verify the rest of a range read from 0
