"""The age payload (c2sp.org/age): the file key's payload key, and 64 KiB ChaCha20-Poly1305
chunks in the STREAM construction, the last one flagged final. The writer and reader objects
and the whole-file and in-memory functions of korvix.age; the header is _format's, the
recipients _recipients', the armour _armor's.
"""

# encrypt_file drives its writer through the private _pump.
# pyright: reportPrivateUsage=false

from __future__ import annotations

import functools
import io
import os
import struct
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Final

from _korvix_core import DecryptionError

from .. import _age_crypto as _crypto
from .._chunked_io import (
    ChunkReader,
    ChunkWriter,
    PeekableSource,
    input_size,
    lend_all,
    open_reader,
    open_writer,
    read_some,
    read_up_to,
    readinto_of,
    readinto_up_to,
    write_all,
    write_chunks,
)
from .._random_access import (
    Cursor,
    PositionedSource,
    RandomAccessReader,
    as_stream,
    open_random_access,
)
from ._armor import ArmorReader, ArmorWriter, Sniff, sniff_source
from ._errors import HeaderError, HeaderMacError, PayloadError
from ._format import FILE_KEY_SIZE, TAG_SIZE, encode_header, parse_header
from ._recipients import Identity, Recipient, find_file_key, identity_list, recipient_list, stanzas_for

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer

    from .._file_types import BinarySink, BinarySource, PathOrSink, PathOrSource, Progress
    from .._random_access import Buffer

CHUNK_SIZE: Final = 64 << 10
"""Plaintext bytes per payload chunk; only the final chunk may hold fewer."""

_ENCRYPTED_CHUNK_SIZE: Final = CHUNK_SIZE + TAG_SIZE
_PAYLOAD_NONCE_SIZE: Final = 16
# STREAM nonce: an 11-byte big-endian chunk counter (its top 3 bytes stay zero here: 2^64
# chunks are out of reach) and the final-chunk flag.
_chunk_nonce: Final = struct.Struct(">3xQB").pack
_RUN_CHUNKS: Final = 16
"""Chunks sealed or opened per native call (1 MiB of plaintext), with the interpreter lock
released for the run: one call per chunk cost a fifth of the throughput."""
_RUN_SIZE: Final = _RUN_CHUNKS * CHUNK_SIZE
_ENCRYPTED_RUN_SIZE: Final = _RUN_CHUNKS * _ENCRYPTED_CHUNK_SIZE
# Destinations whose write() is done with its argument when it returns (it copies it or hands
# it to the kernel): the writer lends them one buffer for every run, where a fresh megabyte
# per run was faulted in page by page. Others get bytes of their own: io's contract asks
# write() not to keep its argument, but a sink of the caller's own may not know that.
_COPYING_SINKS: Final = (io.FileIO, io.BufferedWriter, io.BufferedRandom, io.BytesIO)


def _readinto_for(src: BinarySource) -> Callable[[memoryview], int | None]:
    """The source's readinto, or one made from its read."""
    readinto = readinto_of(src)
    if readinto is not None:
        return readinto

    def from_read(view: memoryview) -> int:
        data = read_some(src, len(view))
        view[:len(data)] = data
        return len(data)

    return from_read


class EncryptingWriter(ChunkWriter):
    """A writable binary stream that encrypts into an age file.

    The header is written to `dst` when the writer is made. Data is sealed in 64 KiB chunks,
    up to a run of 16 (1 MiB) per native call; a chunk is sealed only once more data follows
    it, so that ``close()`` (or leaving a ``with`` block normally) can seal the last one as
    final. Small writes are held until a run fills.
    ``abort()``, leaving the block through an exception, or dropping the writer unclosed write
    no final chunk, and a reader refuses the result as cut short. Memory holds about one run
    and its sealed chunks (plus the armour's batch).
    """

    def __init__(self, dst: BinarySink, recipients: Recipient | Iterable[Recipient], *,
                 armor: bool = False, progress: Progress | None = None,
                 total: int | None = None, owns_dst: bool = False) -> None:
        super().__init__(dst, progress=progress, total=total, owns_dst=owns_dst)
        found = recipient_list(recipients)  # refusals before any output
        file_key = os.urandom(FILE_KEY_SIZE)
        header = encode_header(stanzas_for(found, file_key), file_key)
        self._armor = ArmorWriter(dst) if armor else None
        self._emit: Callable[[bytes], None] = (self._armor.write if self._armor is not None
                                               else functools.partial(write_all, dst))
        # Where the sealed runs go from the one reused buffer, if they may.
        self._lend: Callable[[memoryview], None] | None = (
            self._armor.write if self._armor is not None
            else functools.partial(lend_all, dst) if isinstance(dst, _COPYING_SINKS) else None)
        self._out = bytearray(_ENCRYPTED_RUN_SIZE if self._lend is not None else 0)
        nonce = os.urandom(_PAYLOAD_NONCE_SIZE)
        self._payload = _crypto.age_payload(file_key, nonce)
        self._emit(header + nonce)

    def _write(self, data: ReadableBuffer) -> int:
        if self.closed:
            raise ValueError("write to a closed age writer")
        view = memoryview(data).cast("B")
        n, pos, pending = len(view), 0, self._pending
        while pos < n:
            if len(pending) == _RUN_SIZE:  # more data follows: the held run has no final chunk
                self._seal(pending)
                pending.clear()
            if not pending and n - pos > CHUNK_SIZE:
                # The whole chunks that more data follows, up to a run, sealed where they lie.
                size = min((n - pos - 1) // CHUNK_SIZE, _RUN_CHUNKS) * CHUNK_SIZE
                self._seal(view[pos:pos + size])
                pos += size
                continue
            take = min(_RUN_SIZE - len(pending), n - pos)
            pending += view[pos:pos + take]
            pos += take
        return n

    def _pump(self, src: BinarySource) -> int:
        """Encrypt all of `src` into a fresh writer, reading one run ahead so that whole runs
        are sealed as read, without passing through the pending buffer."""
        assert not self._pending and not self._done
        readinto = _readinto_for(src)
        # Two buffers, one run each, for every run: the one being sealed and the one ahead.
        runs = [memoryview(bytearray(_RUN_SIZE)), memoryview(bytearray(_RUN_SIZE))]
        read = 0
        size = readinto_up_to(readinto, runs[0])
        while size == _RUN_SIZE and (ahead := readinto_up_to(readinto, runs[1])):
            self._seal(runs[0])
            read += _RUN_SIZE
            runs.reverse()
            size = ahead
        self._pending.extend(runs[0][:size])  # the last run, ending with the final chunk
        return read + size

    def _seal(self, run: ReadableBuffer, final: bool = False) -> None:
        """Seal whole chunks, none of them final; or, if `final`, the last run, whose last
        chunk is."""
        seal = self._payload.seal_final if final else self._payload.seal
        if self._lend is None:
            self._emit(seal(run, None))
        else:
            self._lend(memoryview(self._out)[:seal(run, self._out)])
        self._report(len(memoryview(run)))

    def _finish(self) -> None:
        """Seal the last run, whose last chunk is final (an empty one only if nothing was
        written), and end the armour."""
        self._seal(self._pending, final=True)
        self._pending.clear()
        if self._armor is not None:
            self._armor.finish()


def _read_header(source: PeekableSource, identities: list[Identity]) -> tuple[bytes, bytes]:
    """Read the header and the payload nonce from `source`, unwrap the file key with
    `identities` and check the header MAC; returns the file key and the nonce."""
    stanzas, header, mac = parse_header(source)

    def verify(key: bytes) -> bool:
        return _crypto.age_header_mac_matches(key, header, mac)

    file_key = find_file_key(stanzas, identities, verify)  # a plugin's key only if verified
    if not verify(file_key):
        raise HeaderMacError("the header MAC does not match: the header was altered")
    nonce = read_up_to(source, _PAYLOAD_NONCE_SIZE)
    if len(nonce) != _PAYLOAD_NONCE_SIZE:
        raise HeaderError("the file ends before the payload nonce that follows the header")
    return file_key, nonce


class DecryptingReader(ChunkReader):
    """A readable binary stream of the plaintext of an age file (binary or armoured).

    The header is read, a file key unwrapped with `identities` and the header MAC checked when
    the reader is made. Each read returns only data from chunks whose tag has been verified; a
    refusal is raised where it is met and every later read raises it again. ``read()`` returns
    ``b""`` only after the final chunk has been verified and no byte follows it. ``close()``
    (or leaving a ``with`` block normally) before that reads and verifies the rest, raising
    if it is not sound; ``abort()`` stops early on purpose without reading more.

    `armor` is True for armoured input, False for binary, None to tell them apart by the first
    bytes, as `sniff` does (armour begins, after any whitespace within MAX_HEADER_SIZE, with
    ``-----BEGIN AGE ENCRYPTED FILE-----``).
    """

    def __init__(self, src: BinarySource, identities: Identity | Iterable[Identity], *,
                 armor: bool | None = None, progress: Progress | None = None,
                 owns_src: bool = False) -> None:
        super().__init__(src, progress=progress, owns_src=owns_src)
        self._counter = 0  # chunks opened
        self._final_seen = False
        # Read but not yet opened: self._block[self._lo:self._hi], at least a whole sealed
        # chunk unless the input has ended (the block is made on first use, then reused).
        self._block = bytearray()
        self._lo: int = 0
        self._hi: int = 0
        self._ended = False  # the source has said it has no more
        self._try_final = False  # the chunk at self._lo failed as an inner chunk
        try:
            found = identity_list(identities)
            source = PeekableSource(src)
            if armor is None:
                armor = sniff_source(source) is Sniff.ARMORED
            if armor:
                source = PeekableSource(ArmorReader(source))
            self._payload = _crypto.age_payload(*_read_header(source, found))
            self._input = source
        except BaseException:
            self._release()
            raise

    def _release(self) -> None:
        self._block = bytearray()  # the block goes with the source
        super()._release()

    def _fill(self) -> None:
        """Read until the block holds a whole sealed chunk or the input ends, then on while
        the source gives all that is asked, up to a run: a pipe's data is opened as it comes
        rather than once a megabyte has arrived. What was left unopened moves to the front."""
        if not self._block:
            self._block = bytearray(_ENCRYPTED_RUN_SIZE)
        left = self._hi - self._lo
        self._block[:left] = self._block[self._lo:self._hi]
        self._lo, self._hi = 0, left
        view = memoryview(self._block)
        readinto = self._input.readinto
        while self._hi < _ENCRYPTED_RUN_SIZE:
            want = _ENCRYPTED_RUN_SIZE - self._hi
            got = readinto(view[self._hi:])
            if got is None:
                raise BlockingIOError("korvix cannot read from a non-blocking source with no"
                                      " data ready")
            if not got:
                self._ended = True
                break
            self._hi += got
            self._done += got
            if got < want and self._hi >= _ENCRYPTED_CHUNK_SIZE:
                break

    def _open_frame(self) -> bytes:
        """The plaintext of the next run of inner chunks, or of the final chunk; a run is read
        when none is left, and every refusal is raised here."""
        if self._final_seen:  # a full final chunk was released: nothing may follow it
            if self._lo < self._hi or read_up_to(self._input, 1):
                raise PayloadError("data follows the final chunk")
            self._eof = True
            return b""
        if self._hi - self._lo < _ENCRYPTED_CHUNK_SIZE and not self._ended:
            self._fill()
        counter, lo = self._counter, self._lo
        rest = memoryview(self._block)[lo:self._hi]
        whole = len(rest) - len(rest) % _ENCRYPTED_CHUNK_SIZE
        if whole and not self._try_final:
            # Full chunks open as inner ones up to the first that does not: that one may be
            # the final chunk, tried on the next call once the plaintext before it is out.
            plain = self._payload.open(rest[:whole], None)
            opened = len(plain) // CHUNK_SIZE
            self._try_final = opened * _ENCRYPTED_CHUNK_SIZE < whole
            if opened:
                self._lo = lo + opened * _ENCRYPTED_CHUNK_SIZE
                self._counter = counter + opened
                return plain
        if whole:  # a full chunk that is not an inner one is final or forged
            data = rest[:_ENCRYPTED_CHUNK_SIZE]
            try:
                plain = self._payload.open_final(data, None)
            except DecryptionError:
                raise PayloadError(f"payload chunk {counter} fails authentication") from None
            self._final_seen = True
        else:  # what is left is the end of the input: this must be the final chunk
            data = rest
            if len(data) < TAG_SIZE:
                raise PayloadError("the payload is cut short: the final chunk is missing")
            try:
                plain = self._payload.open_final(data, None)
            except DecryptionError:
                raise PayloadError(f"payload chunk {counter} fails authentication as the final"
                                   " chunk (or the payload is cut short)") from None
            if not plain and counter:
                raise PayloadError("the final chunk is empty, which only an empty payload may be")
            self._eof = not plain
            self._final_seen = bool(plain)
        self._lo = lo + len(data)
        self._counter = counter + 1
        return plain


class SeekableReader(RandomAccessReader, DecryptingReader):
    """A DecryptingReader of a binary age file that can also seek: what ``open_decrypt``
    returns for a seekable source (a path, a file object that can seek, bytes, an mmap).

    The header is read and the file key unwrapped once, when the reader is made. Payload
    chunk k, 64 KiB of plaintext, lies at a computed offset and is verified alone (its
    nonce holds k and the final-chunk flag); a read opens only the chunks it touches.
    ``size()``, ``seek(n, SEEK_END)`` and reading to the end first verify the final chunk
    by age's rules: flagged final, empty only for an empty payload, nothing after it.
    A chunk that fails authentication fails the reads that touch it with PayloadError.
    Read without seeking, it behaves as a DecryptingReader (``close()`` verifies the rest).
    """

    def __init__(self, source: PositionedSource, identities: Identity | Iterable[Identity]
                 ) -> None:
        RandomAccessReader.__init__(self, source, CHUNK_SIZE)
        self._unended = False  # the last chunk opened as an inner one: no final chunk
        self._final_at: int | None = None  # an earlier chunk opened as the final one
        try:
            cursor = Cursor(source)
            header = PeekableSource(cursor)
            file_key, nonce = _read_header(header, identity_list(identities))
            self._open_chunk = _crypto.ChaCha20Poly1305(
                _crypto.hkdf_sha256(file_key, nonce, b"payload")).decrypt
            self._payload_start = cursor.position - header.buffered()
            self._payload_size = source.size - self._payload_start
        except BaseException:
            self._abort()
            raise

    def _chunk_count(self) -> int:
        return max(1, -(-self._payload_size // _ENCRYPTED_CHUNK_SIZE))

    def _locate(self, index: int) -> tuple[int, int]:
        return self._payload_start + index * _ENCRYPTED_CHUNK_SIZE, _ENCRYPTED_CHUNK_SIZE

    def _open_at(self, index: int, data: bytes | memoryview, last: bool) -> bytes:
        if self._final_at is not None and index > self._final_at:
            raise PayloadError("data follows the final chunk")
        if len(data) < TAG_SIZE:
            raise PayloadError("the payload is cut short: the final chunk is missing")
        plain = self._try_open(index, data, last)  # the flag the chunk's place calls for
        if plain is None and len(data) == _ENCRYPTED_CHUNK_SIZE:
            # A full chunk with the other flag is authentic, as a one-pass reader releases
            # it; what is wrong is the end: data after a final chunk, or no final chunk.
            plain = self._try_open(index, data, not last)
            if plain is not None:
                if last:
                    self._unended = True
                else:
                    self._final_at = index
                return plain
            raise PayloadError(f"payload chunk {index} fails authentication")
        if plain is None:
            raise PayloadError(f"payload chunk {index} fails authentication as the final"
                               " chunk (or the payload is cut short)")
        if last and not plain and index:
            raise PayloadError("the final chunk is empty, which only an empty payload may be")
        return plain

    def _verify_end(self) -> int:
        size = super()._verify_end()
        if self._unended:
            raise PayloadError("the payload is cut short: the final chunk is missing")
        if self._final_at is not None:
            raise PayloadError("data follows the final chunk")
        return size

    def _try_open(self, index: int, data: bytes | memoryview, final: bool) -> bytes | None:
        try:
            return self._open_chunk(_chunk_nonce(index, final), data, None)
        except DecryptionError:
            return None


def _seekable_reader(source: PositionedSource, identities: Identity | Iterable[Identity],
                     armor: bool | None) -> SeekableReader | None:
    """A SeekableReader of `source`, or None for armour (read in one pass)."""
    if armor is None and sniff_source(PeekableSource(Cursor(source))) is Sniff.ARMORED:
        return None
    return SeekableReader(source, identities)


def open_encrypt(dst: PathOrSink, recipients: Recipient | Iterable[Recipient], *,
                 armor: bool = False, progress: Progress | None = None) -> EncryptingWriter:
    """A writer that encrypts to `dst` (a path, created or truncated, or a binary file object)."""
    return open_writer(dst, lambda sink, owns: EncryptingWriter(
        sink, recipients, armor=armor, progress=progress, owns_dst=owns))


def open_decrypt(src: PathOrSource | Buffer, identities: Identity | Iterable[Identity], *,
                 armor: bool | None = None, progress: Progress | None = None) -> DecryptingReader:
    """A reader of the plaintext of the age file `src` (a path, a binary file object, or a
    bytes-like object or mmap holding the file).

    A binary age file in a seekable source gives a SeekableReader: ``seekable()`` is True
    and reads open only the chunks they touch. Armour (``armor=True``, or found by
    sniffing), a source that cannot seek (a pipe) or a `progress` callback give a one-pass
    DecryptingReader, whose ``seekable()`` is False."""
    def one_pass(source: BinarySource, owns: bool) -> DecryptingReader:
        return DecryptingReader(source, identities, armor=armor, progress=progress,
                                owns_src=owns)

    if armor or progress is not None:
        return open_reader(as_stream(src), one_pass)
    return open_random_access(src, lambda source: _seekable_reader(source, identities, armor),
                              one_pass)


def encrypt_file(src: BinarySource, dst: BinarySink,
                 recipients: Recipient | Iterable[Recipient], *, armor: bool = False,
                 progress: Progress | None = None) -> int:
    """Encrypt everything `src` holds into `dst`; returns the number of plaintext bytes."""
    total = input_size(src) if progress is not None else None
    with EncryptingWriter(dst, recipients, armor=armor, progress=progress,
                          total=total) as writer:
        return writer._pump(src)


def decrypt_file(src: BinarySource, dst: BinarySink, identities: Identity | Iterable[Identity],
                 *, armor: bool | None = None, progress: Progress | None = None) -> int:
    """Decrypt the age file `src` into `dst`; returns the number of plaintext bytes.

    Each chunk is written to `dst` as soon as it is verified, so on failure `dst` may hold a
    verified prefix of the plaintext: write to a temporary file and keep it only when this
    returns.
    """
    with DecryptingReader(src, identities, armor=armor, progress=progress) as reader:
        return write_chunks(reader, dst)


def encrypt_bytes(data: bytes, recipients: Recipient | Iterable[Recipient], *,
                  armor: bool = False) -> bytes:
    """`data` as an age file held in memory."""
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, recipients, armor=armor)
    return out.getvalue()


def decrypt_bytes(data: bytes, identities: Identity | Iterable[Identity], *,
                  armor: bool | None = None) -> bytes:
    """The plaintext of an age file held in memory."""
    out = io.BytesIO()
    decrypt_file(io.BytesIO(data), out, identities, armor=armor)
    return out.getvalue()
