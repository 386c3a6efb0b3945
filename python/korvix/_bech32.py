"""Bech32 (BIP 173) text for long byte strings: ``hrp`` + ``1`` + data in 5-bit groups + a
6-character checksum, lower case. Unlike BIP 173 the length is not capped at 90 characters (a
1216-byte key needs 1957), as age does for its post-quantum recipients. Readers are strict:
one case, the expected human-readable part, the checksum, zero padding bits."""

from __future__ import annotations

from _korvix_core import KeySerializationError

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_VALUES = {c: i for i, c in enumerate(CHARSET)}
# BCH generator coefficients of BIP 173's checksum polynomial.
_GEN = (0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3)


def _polymod(values: list[int]) -> int:
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            if (top >> i) & 1:
                chk ^= _GEN[i]
    return chk


def _hrp_expand(hrp: str) -> list[int]:
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def _to_groups(data: bytes) -> list[int]:
    acc, bits = 0, 0
    out: list[int] = []
    for b in data:
        acc = acc << 8 | b
        bits += 8
        while bits >= 5:
            bits -= 5
            out.append((acc >> bits) & 31)
    if bits:
        out.append((acc << (5 - bits)) & 31)
    return out


def encode(hrp: str, data: bytes) -> str:
    groups = _to_groups(data)
    poly = _polymod(_hrp_expand(hrp) + groups + [0] * 6) ^ 1
    checksum = [(poly >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[g] for g in groups + checksum)


def decode(hrp: str, text: object, length: int | None) -> bytes:
    """The `length` bytes (any number for None) of a Bech32 string with human-readable part
    `hrp` (surrounding whitespace ignored); `KeySerializationError` naming the first fault
    otherwise."""
    if not isinstance(text, str):
        raise TypeError(f"'{type(text).__name__}' object is not an instance of 'str'")
    text = text.strip()
    if text != text.lower():
        raise KeySerializationError("Bech32 text must be lower case")
    prefix = hrp + "1"
    if not text.startswith(prefix):
        raise KeySerializationError(f"Bech32 text must start with {prefix!r}")
    body = text[len(prefix):]
    if length is None:
        if len(body) < 6:
            raise KeySerializationError("Bech32 text is too short for its checksum")
    elif len(body) != (length * 8 + 4) // 5 + 6:
        raise KeySerializationError(f"Bech32 text has the wrong length for {length} bytes")
    try:
        groups = [_VALUES[c] for c in body]
    except KeyError:
        raise KeySerializationError("Bech32 text has a character outside its alphabet") from None
    if _polymod(_hrp_expand(hrp) + groups) != 1:
        raise KeySerializationError("Bech32 checksum does not match")
    acc, bits, out = 0, 0, bytearray()
    for g in groups[:-6]:
        acc = (acc << 5 | g) & 0xFFF
        bits += 5
        if bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 0xFF)
    if bits >= 5:
        raise KeySerializationError("Bech32 text has a length no whole number of bytes gives")
    if acc & ((1 << bits) - 1):
        raise KeySerializationError("Bech32 text has non-zero padding bits")
    return bytes(out)
