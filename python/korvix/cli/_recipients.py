"""korvix public keys as text, and -r recipients read from text or a file."""

from __future__ import annotations

import os

import _korvix_core as core
from _korvix_core import KorvixError, SecurityLevel

from ._errors import CliError
from ._keyfiles import read_key_file

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .. import keys
else:
    from ._lazy import lazy

    keys = lazy("korvix.keys")

_PUBLIC_BEGIN = "-----BEGIN ML-KEM PUBLIC KEY-----"
_PUBLIC_END = "-----END ML-KEM PUBLIC KEY-----"


def level_name(level: SecurityLevel) -> str:
    return f"ML_KEM_{int(level)}"


def public_key_text(public_key: bytes, level: SecurityLevel, form: str = "armour") -> str:
    """The public key as text: the core's armour, its JSON document, URL-safe Base64, or SPKI PEM."""
    if form == "json":
        return ('{"algorithm":"ML-KEM","level":"%s","public_key":"%s"}\n'
                % (level_name(level), core.serialize_public_key(public_key)))
    if form == "url":
        return core.serialize_public_key(public_key) + "\n"
    if form == "spki":
        return keys.public_key_to_spki_pem(public_key)
    from .._der import b64_lines  # Base64 without importing base64 (and re)

    lines = b64_lines(public_key)
    return "\n".join([_PUBLIC_BEGIN, *lines, _PUBLIC_END]) + "\n"


RECIPIENTS_ACCEPTED = ("recipients are korvix public keys (the text, or a file holding it) and"
                        " age recipients (age1…, age1pq1…)")
_SSH = ("ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-")  # how OpenSSH public keys begin


def refuse_ssh_keys(text: str | bytes, where: str) -> None:
    """Refuse text that holds an OpenSSH public key, naming `where` (a file, with the line, or
    "the recipient" for -r text): it would otherwise read as a malformed key of another kind."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip().startswith(_SSH):
            at = where if where == "the recipient" else f"{where}, line {number}"
            raise CliError(f"{at}: SSH keys (ssh-ed25519, ssh-rsa) are not supported as"
                           f" recipients; {RECIPIENTS_ACCEPTED}")


def parse_recipient(value: str) -> tuple[bytes, SecurityLevel]:
    """The one public key `value` holds: its text (armour, JSON, URL-safe Base64, SPKI PEM) or
    a file holding it (read once: it may be a pipe)."""
    from .. import _public_keys

    source = value if os.path.exists(value) else "the recipient"
    given: str | bytes = value
    if source == value and not os.path.isdir(value):
        given = read_key_file(value, "the recipient")
    refuse_ssh_keys(given, source)
    try:
        level, public_key = _public_keys.read_public_key(given)
    except _public_keys.SeveralKeysError as exc:
        raise CliError(f"{source} holds {exc.count} public keys: a korvix file has one"
                       " recipient; for several, encrypt to age recipients (-r age1pq1…, -R)") from None
    except OSError as exc:
        raise CliError(f"cannot read the recipient {exc.filename or value}: {exc.strerror}") from None
    except KorvixError as exc:
        where = "the recipient" if source != value else f"{value} as a recipient"
        raise CliError(f"cannot use {where}: {exc} ({RECIPIENTS_ACCEPTED})") from None
    return public_key, level
