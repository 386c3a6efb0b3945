"""age v1 files (c2sp.org/age): post-quantum and classical recipients, passphrases, armour.

An age file is a text header that wraps a 16-byte file key once per recipient, a header MAC,
and a payload of 64 KiB ChaCha20-Poly1305 chunks. The recipient types spoken here:

- ``HybridRecipient`` / ``HybridIdentity`` (``age1pq1…`` / ``AGE-SECRET-KEY-PQ-1…``): HPKE with
  the MLKEM768-X25519 (X-Wing) KEM, post-quantum; the type age generates by default;
- ``X25519Recipient`` / ``X25519Identity`` (``age1…`` / ``AGE-SECRET-KEY-1…``): classical;
- ``ScryptRecipient`` / ``ScryptIdentity``: a passphrase;
and ``PluginRecipient`` / ``PluginIdentity`` (``age1NAME1…`` / ``AGE-PLUGIN-NAME-1…``), served by
an ``age-plugin-NAME`` program (c2sp.org/age-plugin): hardware keys, agents and other types.

Encrypting refuses what age forbids: a post-quantum recipient beside a classical one (the file
would be only as strong as the weaker), and a passphrase beside anything. Reading follows the
format's rules: stanzas no identity recognises are skipped, a malformed stanza addressed to an
identity is refused, a passphrase stanza must stand alone.

    identity = HybridIdentity.generate()
    blob = encrypt_bytes(b"...", [identity.recipient], armor=True)
    assert decrypt_bytes(blob, [identity]) == b"..."

Streams work as in korvix.files, in memory bounded by a few chunks: ``open_encrypt``,
``open_decrypt``, ``encrypt_file``, ``decrypt_file``. A reader releases only verified chunks and
returns ``b""`` only after the final chunk has been verified with nothing after it. Over a
seekable source (a path, a seekable file object, bytes, an mmap) ``open_decrypt`` returns a
``SeekableReader``, which also seeks and opens only the chunks a read touches.

Each refusal raises one class: HeaderError (malformed header or stanza, mixing in the file),
NoIdentityMatchError (IncorrectPassphraseError for a passphrase file), HeaderMacError,
PayloadError, ArmorError when reading; KeyFormatError for recipient and identity text;
RecipientMixError when encrypting; ParameterError for an argument that cannot be used.

The module is built in layers: _format (the header as bytes), _armor (the ASCII armour),
_recipients (the recipient and identity types), _stream (the payload and the objects above).
"""

from __future__ import annotations

from ._armor import Sniff, looks_like_age, sniff
from ._errors import (
    AgeError,
    ArmorError,
    HeaderError,
    HeaderMacError,
    IncorrectPassphraseError,
    KeyFormatError,
    NoIdentityMatchError,
    ParameterError,
    PayloadError,
    RecipientMixError,
)
from ._format import MAX_HEADER_SIZE
from ._plugin import DEFAULT_PLUGIN_TIMEOUT, PluginError, PluginIdentity, PluginRecipient, PluginUI
from ._recipients import (
    DEFAULT_SCRYPT_WORK_FACTOR,
    MAX_SCRYPT_WORK_FACTOR,
    HybridIdentity,
    HybridRecipient,
    Identity,
    Recipient,
    ScryptIdentity,
    ScryptRecipient,
    X25519Identity,
    X25519Recipient,
    parse_identity,
    parse_identity_file,
    parse_recipient,
    parse_recipient_file,
)
from ._stream import (
    CHUNK_SIZE,
    DecryptingReader,
    EncryptingWriter,
    SeekableReader,
    decrypt_bytes,
    decrypt_file,
    encrypt_bytes,
    encrypt_file,
    open_decrypt,
    open_encrypt,
)

__all__ = [
    "CHUNK_SIZE",
    "DEFAULT_PLUGIN_TIMEOUT",
    "DEFAULT_SCRYPT_WORK_FACTOR",
    "MAX_HEADER_SIZE",
    "MAX_SCRYPT_WORK_FACTOR",
    "AgeError",
    "ArmorError",
    "DecryptingReader",
    "EncryptingWriter",
    "HeaderError",
    "HeaderMacError",
    "HybridIdentity",
    "HybridRecipient",
    "Identity",
    "IncorrectPassphraseError",
    "KeyFormatError",
    "NoIdentityMatchError",
    "ParameterError",
    "PayloadError",
    "PluginError",
    "PluginIdentity",
    "PluginRecipient",
    "PluginUI",
    "Recipient",
    "RecipientMixError",
    "ScryptIdentity",
    "ScryptRecipient",
    "SeekableReader",
    "Sniff",
    "X25519Identity",
    "X25519Recipient",
    "decrypt_bytes",
    "decrypt_file",
    "encrypt_bytes",
    "encrypt_file",
    "looks_like_age",
    "open_decrypt",
    "open_encrypt",
    "parse_identity",
    "parse_identity_file",
    "parse_recipient",
    "parse_recipient_file",
    "sniff",
]

# The classes and functions are korvix.age's own, wherever they are defined: reprs, tracebacks
# and help() name this module, as before it was split.
def _adopt(names: list[str]) -> None:
    space = globals()
    for name in names:
        value = space[name]
        if isinstance(value, type) or callable(value):
            value.__module__ = __name__


_adopt(__all__)
del _adopt
