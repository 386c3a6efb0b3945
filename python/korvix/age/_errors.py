"""The refusals of korvix.age, one class each (AgeError is their base)."""

from __future__ import annotations

from _korvix_core import InvalidParameterError, KorvixError


class AgeError(KorvixError):
    """Base class of korvix.age's refusals."""


class HeaderError(AgeError):
    """The header is malformed, or breaks a rule of the format (a stanza addressed to one of
    the identities with the wrong arguments or body, a passphrase stanza beside others, an
    unsupported version, a low-order X25519 share)."""


class NoIdentityMatchError(AgeError):
    """The header is well formed but none of the identities unwraps any of its stanzas."""


class IncorrectPassphraseError(NoIdentityMatchError):
    """The file is encrypted to a passphrase, and none of the passphrases given opens it."""


class HeaderMacError(AgeError):
    """A stanza gave the file key, but the header's MAC does not match: the header was changed."""


class PayloadError(AgeError):
    """The payload fails: a chunk does not authenticate, the data is cut short, or bytes
    follow the final chunk. What was read before the failure was authentic."""


class ArmorError(AgeError):
    """The ASCII armour is not the strict PEM form age writes."""


class KeyFormatError(AgeError, ValueError):
    """A recipient, identity or key file is not well formed."""


class RecipientMixError(AgeError, ValueError):
    """The recipients may not share a file: a post-quantum recipient with a classical one, or
    a passphrase with any other recipient."""


class ParameterError(AgeError, InvalidParameterError, ValueError):
    """An argument korvix.age cannot use: an empty passphrase, a scrypt work factor out of
    range, no recipient to encrypt to. A korvix.InvalidParameterError (and a ValueError)."""
