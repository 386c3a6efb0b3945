"""The age header as bytes (c2sp.org/age): the version line, recipient stanzas, the MAC line.

Writing: ``encode_header`` joins stanzas and appends the MAC. Reading: ``parse_header`` takes
the header line by line from a PeekableSource, strictly (canonical base64, lines of 64
columns, at most MAX_HEADER_SIZE bytes), and returns its stanzas, the bytes the MAC covers and
the MAC. What a stanza means is for the identities in _recipients; the payload is _stream's.
"""

from __future__ import annotations

import binascii
from typing import TYPE_CHECKING, Final, NamedTuple

from .. import _age_crypto as _crypto
from ._errors import HeaderError

if TYPE_CHECKING:
    from .._chunked_io import PeekableSource

MAX_HEADER_SIZE: Final = 1 << 20
"""The longest header read (1 MiB): a bound on memory and on the work an identity does, which
is one public-key operation per stanza of its own type. It holds at most 673 mlkem768x25519
stanzas (1,557 bytes each), 10,699 X25519 stanzas (98 bytes each) or one scrypt stanza."""

VERSION_LINE: Final = b"age-encryption.org/v1\n"
INTRO: Final = b"age-encryption.org/"
FILE_KEY_SIZE: Final = 16
TAG_SIZE: Final = 16
WRAPPED_KEY_SIZE: Final = FILE_KEY_SIZE + TAG_SIZE  # every native stanza body

# The header's lines are checked by byte class rather than by regular expressions, which cost
# every age command's start-up a millisecond or two to compile (and the import of re).
_BASE64: Final = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_VCHAR: Final = bytes(range(0x21, 0x7F))  # the bytes of a stanza argument
_MAC_LINE_SIZE: Final = len(b"--- \n") + 43  # 43 base64 characters: 32 bytes, unpadded


def _only(data: bytes, allowed: bytes) -> bool:
    """Whether every byte of `data` is one of `allowed`."""
    return not data.translate(None, allowed)


def _mac_text(line: bytes) -> bytes | None:
    """The base64 of a ``--- MAC`` line, or None when the line is not one."""
    if len(line) != _MAC_LINE_SIZE or not line.startswith(b"--- ") or line[-1:] != b"\n":
        return None
    return line[4:-1] if _only(line[4:-1], _BASE64) else None


def _arguments(line: bytes) -> list[str] | None:
    """The arguments of a ``-> arg arg ...`` line (one or more, of VCHAR bytes, one space
    apart), or None when the line is not one."""
    if not line.startswith(b"-> ") or line[-1:] != b"\n":
        return None
    text = line[3:-1]
    args = text.split(b" ")
    if not all(args) or not _only(text, _VCHAR + b" "):
        return None
    return text.decode().split(" ")


def _is_body_line(line: bytes) -> bool:
    """Whether `line` is a stanza body line: up to 64 base64 characters and a LF."""
    return len(line) <= 65 and line[-1:] == b"\n" and _only(line[:-1], _BASE64)


def b64encode(data: bytes) -> bytes:
    """Unpadded standard base64."""
    return binascii.b2a_base64(data, newline=False).rstrip(b"=")


def b64decode(text: bytes) -> bytes:
    """Canonical unpadded base64; ValueError otherwise (alphabet, padding, trailing bits)."""
    if len(text) % 4 == 1:
        raise ValueError("impossible base64 length")
    try:
        data = binascii.a2b_base64(text + b"=" * (-len(text) % 4), strict_mode=True)
    except binascii.Error as exc:
        raise ValueError(str(exc)) from None
    if b64encode(data) != text:
        raise ValueError("non-canonical base64")
    return data


class Stanza(NamedTuple):
    args: tuple[str, ...]
    body: bytes

    def encode(self) -> bytes:
        text = b64encode(self.body)
        lines = [text[i:i + 64] for i in range(0, len(text), 64)]
        if len(text) % 64 == 0:
            lines.append(b"")  # the body always ends with a line shorter than 64 columns
        return b"-> " + " ".join(self.args).encode() + b"\n" + b"\n".join(lines) + b"\n"


def check_arguments(stanza: Stanza, count: int) -> None:
    if len(stanza.args) != count:
        raise HeaderError(f"a {stanza.args[0]} stanza has {len(stanza.args) - 1} arguments,"
                          f" not {count - 1}")
    if len(stanza.body) != WRAPPED_KEY_SIZE:
        raise HeaderError(f"a {stanza.args[0]} stanza body is {len(stanza.body)} bytes, not"
                          f" {WRAPPED_KEY_SIZE} (a 16-byte file key and its tag)")


def argument(stanza: Stanza, index: int, size: int, what: str) -> bytes:
    try:
        value = b64decode(stanza.args[index].encode())
    except ValueError:
        raise HeaderError(f"the {what} of a {stanza.args[0]} stanza is not canonical base64") from None
    if len(value) != size:
        raise HeaderError(f"the {what} of a {stanza.args[0]} stanza is {len(value)} bytes,"
                          f" not {size}")
    return value


def header_mac(file_key: bytes, header: bytes) -> bytes:
    """The header's MAC: HMAC-SHA-256 of everything up to and including ``---``, under a key
    derived from the file key."""
    return _crypto.hmac_sha256(_crypto.hkdf_sha256(file_key, b"", b"header"), header)


def encode_header(stanzas: list[Stanza], file_key: bytes) -> bytes:
    """The header holding `stanzas`, ended by its MAC line."""
    header = VERSION_LINE + b"".join(s.encode() for s in stanzas) + b"---"
    return header + b" " + b64encode(header_mac(file_key, header)) + b"\n"


def _line(source: PeekableSource, limit: int) -> bytes:
    line = source.readline(limit)
    if line is None:
        raise HeaderError(f"the header is longer than {MAX_HEADER_SIZE} bytes")
    return line


def parse_header(source: PeekableSource) -> tuple[list[Stanza], bytes, bytes]:
    """(stanzas, the header up to and including ``---``, the MAC) read from `source`."""
    line = _line(source, MAX_HEADER_SIZE)
    if line != VERSION_LINE:
        if not line:
            raise HeaderError("the input is empty: no age header")
        if line.startswith(INTRO):
            raise HeaderError("unsupported age format version (this reader knows"
                              " age-encryption.org/v1)")
        raise HeaderError("not an age file: it does not begin with age-encryption.org/v1")
    header = bytearray(line)
    stanzas: list[Stanza] = []
    while True:
        line = _line(source, MAX_HEADER_SIZE - len(header))
        if line.startswith(b"---"):
            mac = _mac_text(line)
            if mac is None:
                raise HeaderError("malformed MAC line at the end of the header")
            if not stanzas:
                raise HeaderError("the header has no recipient stanza")
            try:
                tag = b64decode(mac)
            except ValueError:
                raise HeaderError("the header MAC is not canonical base64") from None
            header += b"---"
            return stanzas, bytes(header), tag
        arguments = _arguments(line)
        if arguments is None:
            raise HeaderError("malformed header line: expected a stanza (->) or the MAC (---)"
                              if line else "the header is cut short: no MAC line")
        header += line
        body = _read_stanza_body(source, header)
        stanzas.append(Stanza(tuple(arguments), body))


def _read_stanza_body(source: PeekableSource, header: bytearray) -> bytes:
    """A stanza's body: base64 lines of 64 columns ended by a shorter one (maybe empty),
    appended to `header` as read."""
    lines: list[bytes] = []
    while True:
        line = _line(source, MAX_HEADER_SIZE - len(header))
        if not _is_body_line(line):
            raise HeaderError("malformed stanza body line (base64 in lines of 64 columns,"
                              " ending with a shorter one)")
        header += line
        lines.append(line[:-1])
        if len(line) <= 64:  # fewer than 64 columns: the last line
            break
    try:
        return b64decode(b"".join(lines))
    except ValueError:
        raise HeaderError("a stanza body is not canonical base64") from None
