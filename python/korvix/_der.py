"""A minimal DER reader and writer (ITU-T X.690) for the few fixed shapes of ML-KEM keys,
and the PEM text encapsulation around them (RFC 7468).

Only what SubjectPublicKeyInfo (RFC 5280) and OneAsymmetricKey (RFC 5958) need is here:
single-byte tags, definite lengths, OBJECT IDENTIFIER, INTEGER 0, OCTET STRING, BIT STRING
and SEQUENCE. The reader is strict: lengths must be in their minimal form, no indefinite
length, no data past the end of an element. Every refusal raises DerError with a message
saying what was wrong; callers turn it into their own exception.
"""

from __future__ import annotations

import binascii  # what base64 calls; base64 itself imports re, which costs a command-line

# run more than reading a key does

# Universal tags (X.690 8.x), and the context-specific primitive tag [0] of RFC 9935's seed.
INTEGER = 0x02
BIT_STRING = 0x03
OCTET_STRING = 0x04
OID = 0x06
SEQUENCE = 0x30  # constructed
CONTEXT_0 = 0x80  # [0] IMPLICIT, primitive


class DerError(ValueError):
    """A DER or PEM input that does not have the expected shape."""


# --- writing -------------------------------------------------------------------------------


def encode_length(n: int) -> bytes:
    """X.690 8.1.3: short form below 128, otherwise 0x80 | count followed by the big-endian
    length in the fewest bytes."""
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag: int, content: bytes) -> bytes:
    """One element: tag, length, content."""
    return bytes([tag]) + encode_length(len(content)) + content


def sequence(*elements: bytes) -> bytes:
    return tlv(SEQUENCE, b"".join(elements))


def encode_oid(dotted: str) -> bytes:
    """The content octets of an OBJECT IDENTIFIER (X.690 8.19): the first two arcs as
    40 * a + b, then each arc in base 128, high bit set on all but its last byte."""
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for arc in [40 * arcs[0] + arcs[1], *arcs[2:]]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return tlv(OID, bytes(out))


# --- reading -------------------------------------------------------------------------------


def read_element(data: bytes, pos: int, tag: int, what: str) -> tuple[bytes, int]:
    """Read one element with the given tag starting at pos; return (content, position after
    it). The length must be definite, minimal and within data."""
    if pos >= len(data):
        raise DerError(f"{what}: missing")
    if data[pos] != tag:
        raise DerError(f"{what}: expected tag 0x{tag:02x}, found 0x{data[pos]:02x}")
    pos += 1
    if pos >= len(data):
        raise DerError(f"{what}: truncated length")
    first = data[pos]
    pos += 1
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0:
            raise DerError(f"{what}: indefinite length is not DER")
        if count > 4 or pos + count > len(data):
            raise DerError(f"{what}: truncated or oversized length")
        body = data[pos : pos + count]
        pos += count
        if body[0] == 0:
            raise DerError(f"{what}: length has a leading zero byte (not minimal)")
        length = int.from_bytes(body, "big")
        if length < 0x80:
            raise DerError(f"{what}: long-form length where the short form suffices")
    end = pos + length
    if end > len(data):
        raise DerError(f"{what}: content runs past the end of the input")
    return data[pos:end], end


def read_only(data: bytes, tag: int, what: str) -> bytes:
    """The content of data, which must be exactly one element with the given tag."""
    content, end = read_element(data, 0, tag, what)
    if end != len(data):
        raise DerError(f"{what}: {len(data) - end} trailing byte(s)")
    return content


def read_sequence(data: bytes, tags: tuple[int, ...], what: str) -> list[bytes]:
    """The contents of a SEQUENCE that must hold exactly the elements with these tags,
    in this order, and nothing else."""
    body = read_only(data, SEQUENCE, what)
    contents: list[bytes] = []
    pos = 0
    for i, tag in enumerate(tags):
        content, pos = read_element(body, pos, tag, f"{what}, element {i + 1}")
        contents.append(content)
    if pos != len(body):
        raise DerError(f"{what}: unexpected element after the last one")
    return contents


# --- PEM (RFC 7468) ------------------------------------------------------------------------

_LINE = 64


def b64_lines(data: bytes) -> list[str]:
    """Standard padded Base64 of data in lines of 64 characters."""
    text = binascii.b2a_base64(data, newline=False).decode("ascii")  # base64.b64encode
    return [text[i : i + _LINE] for i in range(0, len(text), _LINE)]


def b64_join(lines: list[str], what: str) -> bytes:
    """Decode lines written by b64_lines: every line but the last exactly 64 characters,
    standard alphabet, canonical padding and zero trailing bits."""
    if (
        not lines
        or any(len(line) != _LINE for line in lines[:-1])
        or not 0 < len(lines[-1]) <= _LINE
    ):
        raise DerError(f"{what}: Base64 lines must be 64 characters (the last one 1 to 64)")
    text = "".join(lines)
    try:
        # base64.b64decode(..., validate=True)
        data = binascii.a2b_base64(text.encode("ascii"), strict_mode=True)
    except (binascii.Error, UnicodeEncodeError):
        raise DerError(f"{what}: body is not valid Base64") from None
    if binascii.b2a_base64(data, newline=False).decode("ascii") != text:
        raise DerError(f"{what}: body is not canonical Base64")
    return data


def pem_encode(label: str, der: bytes) -> str:
    return "".join(
        line + "\n"
        for line in [f"-----BEGIN {label}-----", *b64_lines(der), f"-----END {label}-----"]
    )


def text_lines(text: str) -> list[str]:
    """The lines of text without surrounding whitespace, accepting LF and CRLF line ends."""
    return text.strip().replace("\r\n", "\n").split("\n")


_LABEL_CHARACTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -")


def pem_label(text: str) -> str | None:
    """The label of the first line of a PEM-like text, or None if it does not start with one:
    the line is "-----BEGIN ", a label of capitals, digits, spaces and hyphens, "-----"."""
    line = text_lines(text)[0]
    label = line[len("-----BEGIN ") : -len("-----")]
    if not (line.startswith("-----BEGIN ") and line.endswith("-----") and label):
        return None
    return label if set(label) <= _LABEL_CHARACTERS else None


def pem_decode(text: str, label: str) -> bytes:
    """The DER inside one PEM block with this label; nothing else may surround it except
    whitespace."""
    lines = text_lines(text)
    if lines[0] != f"-----BEGIN {label}-----":
        raise DerError(f"expected '-----BEGIN {label}-----'")
    if len(lines) < 3 or lines[-1] != f"-----END {label}-----":
        raise DerError(f"expected '-----END {label}-----' as the last line")
    return b64_join(lines[1:-1], label)
