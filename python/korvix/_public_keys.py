"""Public keys of any level from whatever form they come in: the core's ML-KEM PUBLIC KEY
armour, its JSON document, URL-safe Base64, a SubjectPublicKeyInfo (PEM or DER), or a file
holding one of these. ``korvix.keys.read_public_key`` is the public face; korvix.files and the
command line use it too. It imports nothing heavy, so the command line starts fast.

Every refusal is one KorvixError (KeySerializationError for text that is no ML-KEM public
key) saying what the input looked like: a secret key or identity, a key of another tool
(age, OpenSSH), or text holding several keys.
"""

from __future__ import annotations

import errno
import os

import _korvix_core as core
from _korvix_core import InvalidParameterError, KeySerializationError, SecurityLevel

from ._levels import LEVELS, by_size, size_hint

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

MAX_TEXT = 1 << 20  # a key file is read whole up to this size (comments included), never cut
_URL_SAFE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=")
_SSH = ("ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-")
_SECRET_LABELS = ("KORVIX IDENTITY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
                  "ENCRYPTED ML-KEM PRIVATE KEY", "OPENSSH PRIVATE KEY")
_SECRET_HINT = "; give its public key (korvix pubkey IDENTITY)"


class SeveralKeysError(KeySerializationError):
    """Text holding more than one public key where one is expected."""

    def __init__(self, count: int) -> None:
        super().__init__(f"it holds {count} public keys, and one is expected here")
        self.count = count


def _any_level(load: Callable[[str, SecurityLevel], bytes],
               text: str) -> tuple[SecurityLevel, bytes]:
    """A key whose level only its size tells: try each level in turn."""
    for p in LEVELS:
        try:
            return p.level, load(text, p.level)
        except InvalidParameterError:
            continue
    raise KeySerializationError("the key's size matches no ML-KEM level")


def _base64_key(text: str) -> tuple[SecurityLevel, bytes]:
    """A URL-safe Base64 public key: its decoded size names the level (or a mix-up)."""
    if not set(text) <= _URL_SAFE:
        raise KeySerializationError("this is not a public key (not URL-safe Base64, armour,"
                                    " JSON or SubjectPublicKeyInfo)")
    size = len(text.rstrip("=")) * 3 // 4
    if by_size("public_key_size", size) is None:
        raise KeySerializationError(f"a {size}-byte key matches no ML-KEM public key size"
                                    f" (800, 1184 or 1568){size_hint(size, 'public')}")
    return _any_level(core.deserialize_public_key, text)


def _spki(data: str | bytes) -> tuple[SecurityLevel, bytes]:
    from ._key_formats import public_key_from_spki  # rare: loaded only when needed

    return public_key_from_spki(data)


def _one(entry: str) -> tuple[SecurityLevel, bytes]:
    """The one public key an entry (a PEM block, a JSON document or a line) holds."""
    if entry.startswith("-----BEGIN "):
        label = entry.split("\n", 1)[0][len("-----BEGIN "):].rstrip("-").strip()
        if label == "ML-KEM PUBLIC KEY":
            return _any_level(core.load_public_key_pem, entry)
        if label == "PUBLIC KEY":
            return _spki(entry)
        if label in _SECRET_LABELS:
            raise KeySerializationError(f"this is a secret key ({label}){_SECRET_HINT}")
        raise KeySerializationError(f"a {label} block is not an ML-KEM public key")
    if entry.startswith("{"):
        public_key, level = core.load_public_key_json(entry)
        return level, public_key
    if entry.startswith("AGE-SECRET-KEY-"):  # AGE HOOK: the messages name korvix.age
        raise KeySerializationError("this is an age secret key (an identity for age files);"
                                    " an ML-KEM public key comes from korvix pubkey")
    if entry.startswith("age1"):
        raise KeySerializationError("this is an age recipient (age1...): korvix.age encrypts to"
                                    " it, korvix files need an ML-KEM public key")
    if entry.startswith(_SSH):
        raise KeySerializationError("this is an OpenSSH public key: SSH keys (ssh-ed25519,"
                                    " ssh-rsa) are not supported; an ML-KEM public key comes"
                                    " from korvix pubkey IDENTITY")
    return _base64_key(entry)


def _entries(text: str) -> list[str]:
    """The keys a text holds: a JSON document, or PEM blocks and single lines (URL-safe
    Base64, or a one-line JSON document); blank lines and # comments are skipped."""
    stripped = text.strip()
    if stripped.startswith("{") and stripped.count("{") == 1:
        return [stripped]  # one JSON document, possibly over several lines
    entries: list[str] = []
    block: list[str] | None = None
    for line in stripped.splitlines():
        line = line.strip()
        if block is not None:
            block.append(line)
            if line.startswith("-----END "):
                entries.append("\n".join(block))
                block = None
        elif line.startswith("-----BEGIN "):
            block = [line]
        elif line and not line.startswith("#"):
            entries.append(line)
    if block is not None:
        entries.append("\n".join(block))  # unterminated: the reader says so
    return entries


def public_key_from_text(text: str) -> tuple[SecurityLevel, bytes]:
    """The level and public key in a text holding exactly one public key."""
    entries = _entries(text)
    if not entries:
        raise KeySerializationError("no public key: the text is empty")
    if len(entries) > 1:
        raise SeveralKeysError(len(entries))
    return _one(entries[0])


def public_key_from_data(data: bytes) -> tuple[SecurityLevel, bytes]:
    """The public key in a file's content: SubjectPublicKeyInfo DER, or any text form."""
    # A DER SEQUENCE with a long-form length, as every ML-KEM SubjectPublicKeyInfo has; text
    # never holds a byte >= 0x80 there ("0..." is URL-safe Base64, not DER).
    if data[:1] == b"\x30" and data[1:2] >= b"\x80":
        return _spki(data)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise KeySerializationError("this is neither text nor a DER public key") from None
    return public_key_from_text(text)


def _is_key_text(text: str) -> bool:
    """Whether `text` is meant as key text rather than a file name."""
    head = text.lstrip()
    return "\n" in text.strip() or head.startswith(("-----BEGIN ", "{"))


def _looks_like_path(text: str) -> bool:
    return os.sep in text or "/" in text or text.startswith(("~", ".")) or "." in text[-6:]


def read_file(path: str | os.PathLike[str]) -> bytes:
    """The whole of a key file, refused when larger than MAX_TEXT; OSError (naming the path)
    when it cannot be read."""
    with open(path, "rb") as f:
        data = f.read(MAX_TEXT + 1)
    if len(data) > MAX_TEXT:
        raise KeySerializationError(f"{os.fspath(path)} is larger than {MAX_TEXT >> 20} MiB:"
                                    " too large for a key file")
    return data


def read_public_key(source: str | bytes | os.PathLike[str]) -> tuple[SecurityLevel, bytes]:
    """The level and public key of `source`, whatever its form and level.

    `source` is a public key as text (the ``ML-KEM PUBLIC KEY`` armour, korvix's JSON
    document, URL-safe Base64 or a SubjectPublicKeyInfo ``PUBLIC KEY`` PEM), the bytes of a
    key file (any of those, or SubjectPublicKeyInfo DER), or the path of a file holding one
    (a path object, or a string that is no key text and names an existing file).

    Raises:
        KeySerializationError: No ML-KEM public key: the message says what the input looks
            like (a secret key or identity, an age or OpenSSH key, several keys, a size no
            level has).
        KeyFormatError: A SubjectPublicKeyInfo that does not have the exact ML-KEM shape.
        OSError: The file cannot be read (FileNotFoundError for a string that looks like a
            path but names no file).
    """
    if isinstance(source, bytes):
        return public_key_from_data(source)
    if not isinstance(source, str):
        return public_key_from_data(read_file(source))
    if _is_key_text(source):
        return public_key_from_text(source)
    if os.path.exists(source):
        return public_key_from_data(read_file(source))
    entry = source.strip()
    if entry.startswith(("age1", "AGE-SECRET-KEY-", *_SSH)):
        return public_key_from_text(entry)
    if _looks_like_path(entry):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), source)
    if len(entry) >= 64:
        return public_key_from_text(entry)
    raise KeySerializationError(f"{source!r} is neither a public key nor an existing file")
