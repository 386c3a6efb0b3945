"""age keys for the commands: identity files (maybe encrypted to a passphrase), how to tell
them from korvix identities, and scrypt recipients with the work factor of --cost.
korvix.age loads only when used."""

from __future__ import annotations

from ._errors import CliError
from ._keyfiles import read_key_file
from ._passphrase import existing_passphrase, new_passphrase

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .. import age
    from ._parser import Namespace

SCRYPT_WORK_FACTOR: int | None = None
"""log2 of scrypt's N in the passphrase stanzas the command writes; None for korvix.age's
default (age's own choice)."""
_KORVIX_IDENTITY = b"-----BEGIN KORVIX IDENTITY-----"
_IDENTITY_MARKS = (b"AGE-SECRET-KEY-", b"AGE-PLUGIN-")


def protect(args: Namespace) -> bool:
    """Whether a passphrase was asked for: the flag, or a passphrase file or descriptor."""
    wanted = bool(args.passphrase or args.passphrase_file is not None
                  or args.passphrase_fd is not None)
    if args.cost is not None and not wanted:
        raise CliError("--cost applies only with a passphrase")
    return wanted


def scrypt_recipient(args: Namespace) -> age.ScryptRecipient:
    """The new passphrase (asked twice, or from its file, descriptor or variable) with the
    work factor of --cost."""
    from .. import age

    work_factor = args.cost or SCRYPT_WORK_FACTOR or age.DEFAULT_SCRYPT_WORK_FACTOR
    return age.ScryptRecipient(new_passphrase(args), work_factor=work_factor)


def identity_file_text(identity: age.X25519Identity | age.HybridIdentity) -> str:
    """An identity file as age-keygen writes one: creation time and recipient as comments."""
    import datetime

    created = datetime.datetime.now(datetime.UTC).replace(microsecond=0)
    return (f"# created: {created.isoformat().replace('+00:00', 'Z')}\n"
            f"# public key: {identity.recipient}\n{identity.to_string()}\n")


def load_identities(path: str, args: Namespace, data: bytes | None = None
                    ) -> list[age.Identity]:
    """The age identities of an identity file (whose content is `data` when read already); a
    file that is itself an age file (encrypted to a passphrase, binary or armoured) is
    decrypted first, asking for its passphrase."""
    from .. import age

    if data is None:
        data = read_key_file(path)
    try:
        if age.looks_like_age(data[:64]):
            passphrase = existing_passphrase(f"Passphrase for identity file {path}: ", args, path)
            data = age.decrypt_bytes(data, age.ScryptIdentity(passphrase))
        if not any(mark in data for mark in _IDENTITY_MARKS):
            raise CliError(f"{path} holds no age identity (AGE-SECRET-KEY-… or AGE-PLUGIN-…);"
                           " korvix identities open korvix files only")
        from ._plugin_ui import TerminalUI

        return list(age.parse_identity_file(data.decode("utf-8", "replace"), plugins=True,
                                                ui=TerminalUI()))
    except age.AgeError as exc:  # a wrong passphrase: the library's words
        raise CliError(f"{path}: {exc}" if isinstance(exc, age.NoIdentityMatchError) else
                       f"{path} is not a usable age identity file: {exc}") from None


def is_age_identity(data: bytes) -> bool:
    """Whether a key file's content is for age files: age identities, or an age file (an
    identity file encrypted to a passphrase)."""
    if any(mark in data for mark in _IDENTITY_MARKS):
        return True
    if data.lstrip().startswith(_KORVIX_IDENTITY):
        return False
    return looks_like_age(data[:64])


def looks_like_age(head: bytes) -> bool:
    """Whether data starting with `head` may be an age file (loads korvix.age)."""
    from .. import age

    return age.looks_like_age(head)
