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
    open_reader,
    open_writer,
    read_up_to,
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
from ._format import FILE_KEY_SIZE, TAG_SIZE, encode_header, header_mac, parse_header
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


class EncryptingWriter(ChunkWriter):
    """A writable binary stream that encrypts into an age file.

    The header is written to `dst` when the writer is made. Data is sealed in 64 KiB chunks;
    a chunk is sealed only once more data follows it, so that ``close()`` (or leaving a
    ``with`` block normally) can seal the last one as final. ``abort()``, leaving the block
    through an exception, or dropping the writer unclosed write no final chunk, and a reader
    refuses the result as cut short. Memory holds about one chunk (plus the armour's batch).
    """

    def __init__(self, dst: BinarySink, recipients: Recipient | Iterable[Recipient], *,
                 armor: bool = False, progress: Progress | None = None,
                 total: int | None = None, owns_dst: bool = False) -> None:
        super().__init__(dst, progress=progress, total=total, owns_dst=owns_dst)
        self._counter = 0
        found = recipient_list(recipients)  # refusals before any output
        file_key = os.urandom(FILE_KEY_SIZE)
        header = encode_header(stanzas_for(found, file_key), file_key)
        self._armor = ArmorWriter(dst) if armor else None
        self._emit: Callable[[bytes], None] = (self._armor.write if self._armor is not None
                                               else functools.partial(write_all, dst))
        nonce = os.urandom(_PAYLOAD_NONCE_SIZE)
        self._seal_chunk = _crypto.ChaCha20Poly1305(
            _crypto.hkdf_sha256(file_key, nonce, b"payload")).encrypt
        self._emit(header + nonce)

    def _write(self, data: ReadableBuffer) -> int:
        if self.closed:
            raise ValueError("write to a closed age writer")
        view: bytes | memoryview = data if isinstance(data, bytes) else memoryview(data).cast("B")
        n, pos, pending = len(view), 0, self._pending
        while pos < n:
            if len(pending) == CHUNK_SIZE:  # more data follows: the held chunk is not final
                self._seal(bytes(pending), 0)
                pending.clear()
            if not pending and n - pos > CHUNK_SIZE:
                self._seal(bytes(view[pos:pos + CHUNK_SIZE]), 0)
                pos += CHUNK_SIZE
                continue
            take = min(CHUNK_SIZE - len(pending), n - pos)
            pending += view[pos:pos + take]
            pos += take
        return n

    def _pump(self, src: BinarySource) -> int:
        """Encrypt all of `src` into a fresh writer, reading one chunk ahead so that whole
        chunks are sealed as read, without passing through the pending buffer."""
        assert not self._pending and not self._counter
        read = 0
        chunk = read_up_to(src, CHUNK_SIZE)
        while len(chunk) == CHUNK_SIZE and (ahead := read_up_to(src, CHUNK_SIZE)):
            self._seal(chunk, 0)
            read += CHUNK_SIZE
            chunk = ahead
        self._pending.extend(chunk)  # the final chunk, sealed by close()
        return read + len(chunk)

    def _seal(self, chunk: bytes, final: int) -> None:
        self._emit(self._seal_chunk(_chunk_nonce(self._counter, final), chunk, None))
        self._counter += 1
        self._report(len(chunk))

    def _finish(self) -> None:
        """Seal the final chunk (empty only if nothing was written) and end the armour."""
        self._seal(bytes(self._pending), 1)
        self._pending.clear()
        if self._armor is not None:
            self._armor.finish()


def _payload_opener(source: PeekableSource, identities: list[Identity]
                    ) -> Callable[[bytes, ReadableBuffer, None], bytes]:
    """Read the header and the payload nonce from `source`, unwrap the file key with
    `identities` and check the header MAC; returns the payload's ChaCha20-Poly1305 decrypt."""
    stanzas, header, mac = parse_header(source)
    from hmac import compare_digest  # here: hmac loads OpenSSL, slow to import

    def verify(key: bytes) -> bool:
        return compare_digest(header_mac(key, header), mac)

    file_key = find_file_key(stanzas, identities, verify)  # a plugin's key only if verified
    if not verify(file_key):
        raise HeaderMacError("the header MAC does not match: the header was altered")
    nonce = read_up_to(source, _PAYLOAD_NONCE_SIZE)
    if len(nonce) != _PAYLOAD_NONCE_SIZE:
        raise HeaderError("the file ends before the payload nonce that follows the header")
    return _crypto.ChaCha20Poly1305(_crypto.hkdf_sha256(file_key, nonce, b"payload")).decrypt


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
        self._counter = 0
        self._final_seen = False
        try:
            found = identity_list(identities)
            source = PeekableSource(src)
            if armor is None:
                armor = sniff_source(source) is Sniff.ARMORED
            if armor:
                source = PeekableSource(ArmorReader(source))
            self._open_chunk = _payload_opener(source, found)
            self._input = source
        except BaseException:
            self._release()
            raise

    def _open_frame(self) -> bytes:
        if self._final_seen:  # a full final chunk was released: nothing may follow it
            if read_up_to(self._input, 1):
                raise PayloadError("data follows the final chunk")
            self._eof = True
            return b""
        data = read_up_to(self._input, _ENCRYPTED_CHUNK_SIZE)
        self._done += len(data)
        counter, open_chunk = self._counter, self._open_chunk
        if len(data) == _ENCRYPTED_CHUNK_SIZE:
            # A full chunk is final only if it does not open as an inner one.
            try:
                plain = open_chunk(_chunk_nonce(counter, 0), data, None)
            except DecryptionError:
                try:
                    plain = open_chunk(_chunk_nonce(counter, 1), data, None)
                except DecryptionError:
                    raise PayloadError(f"payload chunk {counter} fails authentication") from None
                self._final_seen = True
        else:  # a short read is the end of the input: this must be the final chunk
            if len(data) < TAG_SIZE:
                raise PayloadError("the payload is cut short: the final chunk is missing")
            try:
                plain = open_chunk(_chunk_nonce(counter, 1), data, None)
            except DecryptionError:
                raise PayloadError(f"payload chunk {counter} fails authentication as the final"
                                   " chunk (or the payload is cut short)") from None
            if not plain and counter:
                raise PayloadError("the final chunk is empty, which only an empty payload may be")
            self._eof = not plain
            self._final_seen = bool(plain)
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
            self._open_chunk = _payload_opener(header, identity_list(identities))
            self._payload = cursor.position - header.buffered()
            self._payload_size = source.size - self._payload
        except BaseException:
            self._abort()
            raise

    def _chunk_count(self) -> int:
        return max(1, -(-self._payload_size // _ENCRYPTED_CHUNK_SIZE))

    def _locate(self, index: int) -> tuple[int, int]:
        return self._payload + index * _ENCRYPTED_CHUNK_SIZE, _ENCRYPTED_CHUNK_SIZE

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
