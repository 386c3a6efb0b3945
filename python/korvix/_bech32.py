"""Bech32 (BIP 173) without its 90-character limit, as age keys use it.

A string is a human-readable part (HRP), the separator ``1`` (the last one in the string), and
data in a 32-character alphabet ending with a 6-character checksum. The checksum is a BCH code
over the lowercase form; a string is entirely lowercase or entirely uppercase, and the caller
says which case it expects (age recipients are lowercase, identities uppercase).
"""

from __future__ import annotations

from typing import Final

__all__ = ["Bech32Error", "decode", "encode"]

_CHARSET: Final = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_VALUES: Final = {c: i for i, c in enumerate(_CHARSET)}
# BIP 173 generator of the BCH code and the constant a valid checksum leaves (Bech32, not m).
_GENERATOR: Final = (0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3)
_CHECKSUM_CONSTANT: Final = 1
_CHECKSUM_LENGTH: Final = 6


class Bech32Error(ValueError):
    """The text is not a well-formed Bech32 string of the expected kind."""


def _polymod(values: list[int]) -> int:
    check = 1
    for value in values:
        top = check >> 25
        check = (check & 0x1FFFFFF) << 5 ^ value
        for i, g in enumerate(_GENERATOR):
            if (top >> i) & 1:
                check ^= g
    return check


def _hrp_expand(hrp: str) -> list[int]:
    codes = [ord(c) for c in hrp]
    return [c >> 5 for c in codes] + [0] + [c & 31 for c in codes]


def _regroup(data: bytes | list[int], source: int, target: int, pad: bool) -> list[int]:
    """Regroups `source`-bit values into `target`-bit ones (BIP 173 convertbits). Without
    `pad`, the leftover bits must be fewer than `source` and all zero."""
    acc = bits = 0
    out: list[int] = []
    mask = (1 << target) - 1
    for value in data:
        acc = acc << source | value
        bits += source
        while bits >= target:
            bits -= target
            out.append(acc >> bits & mask)
    if pad:
        if bits:
            out.append(acc << (target - bits) & mask)
    elif bits >= source or acc & ((1 << bits) - 1):
        raise Bech32Error("the data part has non-zero padding bits")
    return out


def encode(hrp: str, data: bytes, *, upper: bool = False) -> str:
    """The Bech32 string of `data` under `hrp` (given in lowercase), in the chosen case."""
    values = _regroup(data, 8, 5, True)
    polymod = _polymod(_hrp_expand(hrp) + values + [0] * _CHECKSUM_LENGTH) ^ _CHECKSUM_CONSTANT
    checksum = [polymod >> 5 * (5 - i) & 31 for i in range(_CHECKSUM_LENGTH)]
    text = hrp + "1" + "".join(_CHARSET[v] for v in values + checksum)
    return text.upper() if upper else text


def decode(text: str, *, upper: bool = False) -> tuple[str, bytes]:
    """(hrp in lowercase, data) of a Bech32 string written entirely in the chosen case."""
    if not text.isascii() or any(not 33 <= ord(c) <= 126 for c in text):
        raise Bech32Error("Bech32 strings hold printable ASCII only")
    if text != (text.upper() if upper else text.lower()):
        raise Bech32Error(f"expected an all-{'upper' if upper else 'lower'}case Bech32 string")
    lower = text.lower()
    sep = lower.rfind("1")
    if sep < 1 or len(lower) - sep - 1 < _CHECKSUM_LENGTH:
        raise Bech32Error("no human-readable part, separator or checksum")
    hrp, rest = lower[:sep], lower[sep + 1:]
    try:
        values = [_VALUES[c] for c in rest]
    except KeyError as exc:
        raise Bech32Error(f"{exc.args[0]!r} is not a Bech32 data character") from None
    if _polymod(_hrp_expand(hrp) + values) != _CHECKSUM_CONSTANT:
        raise Bech32Error("the Bech32 checksum does not match")
    return hrp, bytes(_regroup(values[:-_CHECKSUM_LENGTH], 5, 8, False))
