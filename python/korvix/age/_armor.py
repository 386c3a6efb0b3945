"""age's ASCII armour (c2sp.org/age): strict PEM (RFC 7468) with the label AGE ENCRYPTED FILE,
64 columns, LF or CRLF; and `sniff`, which tells armoured input from binary by its first bytes.

``ArmorWriter`` is a sink that armours what the payload writer emits; ``ArmorReader`` is a
source of the bytes inside the armour, refusing anything but the form age writes.
"""

from __future__ import annotations

import binascii
import enum
from typing import TYPE_CHECKING, Final

from .._chunked_io import read_up_to, write_all
from ._errors import ArmorError
from ._format import INTRO, MAX_HEADER_SIZE

if TYPE_CHECKING:
    from .._chunked_io import PeekableSource
    from .._file_types import BinarySink, BinarySource

_ARMOR_BEGIN: Final = b"-----BEGIN AGE ENCRYPTED FILE-----"
_ARMOR_END: Final = b"-----END AGE ENCRYPTED FILE-----"
_ARMOR_COLUMNS: Final = 64
_ARMOR_RAW_PER_LINE: Final = _ARMOR_COLUMNS // 4 * 3
_WHITESPACE: Final = b" \t\r\n"


class ArmorWriter:
    """A BinarySink that writes its data armoured to `dst`; ``finish()`` writes the end."""

    __slots__ = ("_dst", "_raw")
    _BATCH: Final = _ARMOR_RAW_PER_LINE * 1024

    def __init__(self, dst: BinarySink) -> None:
        self._dst = dst
        self._raw = bytearray()
        write_all(dst, _ARMOR_BEGIN + b"\n")

    def _emit(self, raw: bytes) -> None:
        text = binascii.b2a_base64(raw, newline=False)
        lines = [text[i:i + _ARMOR_COLUMNS] for i in range(0, len(text), _ARMOR_COLUMNS)]
        lines.append(b"")
        write_all(self._dst, b"\n".join(lines))

    def write(self, data: bytes | memoryview) -> None:
        self._raw += data
        if len(self._raw) >= self._BATCH:
            whole = len(self._raw) // _ARMOR_RAW_PER_LINE * _ARMOR_RAW_PER_LINE
            self._emit(bytes(self._raw[:whole]))
            del self._raw[:whole]

    def finish(self) -> None:
        if self._raw:
            self._emit(bytes(self._raw))
            self._raw.clear()
        write_all(self._dst, _ARMOR_END + b"\n")


class ArmorReader:
    """A BinarySource of the bytes inside the armour read from `src`, checked strictly as
    it goes: whitespace only around the block, lines of exactly 64 columns but the last,
    one line ending throughout, canonical padded base64, nothing after the END line."""

    __slots__ = ("_src", "_text", "_out", "_eol", "_state", "_padded")
    _BLOCK: Final = (_ARMOR_COLUMNS + 2) * 1024
    _BEFORE, _BODY, _DONE = range(3)

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._text = b""
        self._out = b""
        self._eol = b"\n"
        self._state = self._BEFORE
        self._padded = False

    def read(self, size: int, /) -> bytes:
        while not self._out and self._state != self._DONE:
            self._out = self._step()
        data, self._out = self._out[:size], self._out[size:]
        return data

    def _more(self) -> bool:
        data = read_up_to(self._src, self._BLOCK)
        self._text += data
        return bool(data)

    def _step(self) -> bytes:
        if self._state == self._BEFORE:
            self._begin()
            return b""
        at_end = not self._more()
        dash = self._text.find(b"-")
        if dash < 0:
            if at_end:
                raise ArmorError("the armour has no END line")
            width = _ARMOR_COLUMNS + len(self._eol)
            whole = len(self._text) // width * width
            region, self._text = self._text[:whole], self._text[whole:]
            return self._full_lines(region)
        body, self._text = self._text[:dash], self._text[dash:]
        out = self._last_lines(body)
        self._end()
        return out

    def _begin(self) -> None:
        skipped = 0  # leading whitespace, allowed up to the header cap
        while not (text := self._text.lstrip(_WHITESPACE)):
            skipped += len(self._text)
            self._text = b""
            if skipped > MAX_HEADER_SIZE or not self._more():
                break
        skipped += len(self._text) - len(text)
        if skipped > MAX_HEADER_SIZE:
            raise ArmorError(f"more than {MAX_HEADER_SIZE} bytes of whitespace before the armour")
        if not text:
            raise ArmorError("no armour: the input is empty")
        self._text = text
        while (end := self._text.find(b"\n")) < 0:
            if len(self._text) > len(_ARMOR_BEGIN) + 1 or not self._more():
                raise ArmorError("the armour does not begin with a -----BEGIN AGE ENCRYPTED"
                                 " FILE----- line")
        line = self._text[:end]
        if line == _ARMOR_BEGIN + b"\r":
            self._eol = b"\r\n"
        elif line != _ARMOR_BEGIN:
            raise ArmorError("the armour does not begin with -----BEGIN AGE ENCRYPTED FILE-----")
        self._text = self._text[end + 1:]
        self._state = self._BODY

    def _full_lines(self, region: bytes) -> bytes:
        """Decodes lines of exactly 64 columns."""
        if not region:
            return b""
        eol, width = self._eol, _ARMOR_COLUMNS + len(self._eol)
        count = len(region) // width
        ends_ok = all(region[_ARMOR_COLUMNS + i::width] == eol[i:i + 1] * count
                      for i in range(len(eol)))
        text = region.replace(eol, b"")  # stray line breaks change the length
        if not ends_ok or len(text) != _ARMOR_COLUMNS * count:
            raise ArmorError("an armour line is not 64 columns (only the last may be shorter)")
        return self._decode(text)

    def _last_lines(self, body: bytes) -> bytes:
        """Decodes what precedes the END line: full lines, then at most one shorter line."""
        width = _ARMOR_COLUMNS + len(self._eol)
        whole = len(body) // width * width
        out = self._full_lines(body[:whole])
        last = body[whole:]
        if last:
            text = last[:-len(self._eol)]
            if not last.endswith(self._eol) or not text or self._eol[-1:] in text:
                raise ArmorError("malformed last armour line (empty, or not ended by a"
                                 " line break before the END line)")
            out += self._decode(text)
        return out

    def _decode(self, text: bytes) -> bytes:
        if self._padded:
            raise ArmorError("armour lines follow the padded one")
        if len(text) % 4:
            raise ArmorError("the armoured base64 is not padded")
        try:
            data = binascii.a2b_base64(text, strict_mode=True)
        except binascii.Error:
            raise ArmorError("the armour holds characters outside base64") from None
        pad = text.find(b"=")
        if pad >= 0:
            self._padded = True
            tail = text[len(text) - 4:]
            if pad < len(text) - 2 or binascii.b2a_base64(
                    data[len(data) - 3 + tail.count(b"="):], newline=False) != tail:
                raise ArmorError("the armoured base64 is not canonical")
        return data

    def _end(self) -> None:
        while len(self._text) < len(_ARMOR_END) and self._more():
            pass
        if not self._text.startswith(_ARMOR_END):
            raise ArmorError("the armour does not end with -----END AGE ENCRYPTED FILE-----")
        rest = self._text[len(_ARMOR_END):]
        while True:
            if rest.strip(_WHITESPACE):
                raise ArmorError("data follows the armour's END line")
            rest = read_up_to(self._src, self._BLOCK)
            if not rest:
                break
        self._text = b""
        self._state = self._DONE


class Sniff(enum.Enum):
    """What the first bytes of some data say it is: the answer of `sniff`."""

    BINARY = "binary"
    """A binary age file: the data begins with ``age-encryption.org/``."""
    ARMORED = "armored"
    """An armoured age file: ``-----BEGIN AGE ENCRYPTED FILE-----`` after whitespace."""
    NOT_AGE = "not age"
    """Not an age file."""
    NEED_MORE = "need more"
    """Undecided: only more bytes can tell."""


def sniff(head: bytes, *, at_end: bool = False) -> Sniff:
    """What data beginning with `head` is, for a reader choosing how to read it. Armour may
    follow up to MAX_HEADER_SIZE bytes of whitespace (space, tab, CR, LF), as age allows;
    more whitespace than that is NOT_AGE. `at_end` says that `head` is all of the data, and
    the answer is then never NEED_MORE; nor is it for a `head` longer than MAX_HEADER_SIZE +
    34 bytes, so a caller peeking ever more bytes (doubling, say) stops within that.
    The reader then checks the whole format: BINARY or ARMORED only says which way to read."""
    if head.startswith(INTRO):
        return Sniff.BINARY
    if head and INTRO.startswith(head):
        return Sniff.NOT_AGE if at_end else Sniff.NEED_MORE
    text = head.lstrip(_WHITESPACE)
    if len(head) - len(text) > MAX_HEADER_SIZE:
        return Sniff.NOT_AGE
    if text.startswith(_ARMOR_BEGIN):
        return Sniff.ARMORED
    if _ARMOR_BEGIN.startswith(text) and not at_end:  # whitespace, or a part of the line
        return Sniff.NEED_MORE
    return Sniff.NOT_AGE


def sniff_source(source: PeekableSource) -> Sniff:
    """`sniff` of `source`, peeking at its first bytes and more of them while undecided."""
    size = 64
    while (kind := sniff(head := source.peek(size), at_end=len(head) < size)) is Sniff.NEED_MORE:
        size *= 2
    return kind


def looks_like_age(head: bytes) -> bool:
    """Whether data starting with `head` (say its first 64 bytes) may be an age file: binary,
    or armoured (after optional whitespace). False when `head` is only whitespace: `sniff`
    gives the full answer, NEED_MORE for that."""
    return bool(head.strip(_WHITESPACE)) and sniff(head) is not Sniff.NOT_AGE
