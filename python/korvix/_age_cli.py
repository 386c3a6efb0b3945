"""The age side of the ``korvix`` command (korvix.age), called from hooks in korvix.cli.

    korvix keygen --age [--classical] -o key.txt    an age identity file (post-quantum unless
                                                    --classical), recipient in a comment
    korvix pubkey --age key.txt                     its recipient(s)
    korvix encrypt -r age1pq1… [-r …] [-R FILE] [-a] -o f.age f
    korvix encrypt -p [-a] -o f.age f               to a passphrase
    korvix decrypt [-i key.txt …] -o f f.age        binary or armoured; no -i: a passphrase

Each hook returns False when the command is not about age, and korvix.cli carries on with
the korvix format. Passphrases, input, output and progress go through korvix.cli's helpers,
so the two formats behave alike on the terminal, with KORVIX_PASSPHRASE and with -o.
"""

# This module is korvix.cli's other half: it uses that module's private helpers.
# pyright: reportPrivateUsage=false

from __future__ import annotations

import sys

from . import cli

# As in korvix.cli, typing and korvix.age load only when used: korvix-format commands and
# --help pay nothing for this module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from . import age
    from .cli import ArgumentParser, Namespace, ProgressBar

SCRYPT_WORK_FACTOR: int | None = None
"""log2 of scrypt's N in the passphrase stanzas the command writes; None for korvix.age's
default (age's own choice)."""
_KORVIX_IDENTITY = b"-----BEGIN KORVIX IDENTITY-----"
_IDENTITY_MARK = b"AGE-SECRET-KEY-"


# --- options --------------------------------------------------------------------------------

def add_keygen_options(p: ArgumentParser) -> None:
    p.add_argument("--age", action="store_true",
                   help="make an age identity (post-quantum mlkem768x25519 unless --classical)"
                        " in age's identity file format; --passphrase encrypts the file to a"
                        " passphrase, as age does")
    p.add_argument("--classical", action="store_true",
                   help="with --age: a classical X25519 identity, for age versions without"
                        " post-quantum keys")


def add_pubkey_options(p: ArgumentParser) -> None:
    p.add_argument("--age", action="store_true",
                   help="print the age recipient of each identity in an age identity file"
                        " (also chosen by itself for such a file)")


def add_encrypt_options(p: ArgumentParser) -> None:
    p.add_argument("-R", "--recipients-file", action="append", metavar="FILE",
                   help="age: encrypt to every recipient listed in FILE (one per line, #"
                        " comments); may be repeated")
    p.add_argument("-p", "--passphrase", action="store_true",
                   help=f"age: encrypt to a passphrase (asked twice on the terminal, or"
                        f" ${cli.PASSPHRASE_ENV}); no other recipient may be given")
    p.add_argument("-a", "--armor", "--armour", action="store_true",
                   help="age: write ASCII armour (PEM) instead of binary")
    p.add_argument("--age", action="store_true",
                   help="write an age file (chosen by itself for age1… recipients, -R, -p, -a)")
    cli._passphrase_source_options(p, "", "the passphrase of -p (implies -p)")
    cli._new_passphrase_options(p)


# --- identities -----------------------------------------------------------------------------

def _protect(args: Namespace) -> bool:
    """Whether a passphrase was asked for: the flag, or a passphrase file or descriptor."""
    wanted = bool(args.passphrase or args.passphrase_file is not None
                  or args.passphrase_fd is not None)
    if args.cost is not None and not wanted:
        raise cli.CliError("--cost applies only with a passphrase")
    return wanted


def _scrypt_recipient(args: Namespace) -> age.ScryptRecipient:
    """The new passphrase (asked twice, or from its file, descriptor or variable) with the
    work factor of --cost."""
    from . import age
    work_factor = args.cost or SCRYPT_WORK_FACTOR or age.DEFAULT_SCRYPT_WORK_FACTOR
    return age.ScryptRecipient(cli._new_passphrase(args), work_factor=work_factor)


def identity_file_text(identity: age.X25519Identity | age.HybridIdentity) -> str:
    """An identity file as age-keygen writes one: creation time and recipient as comments."""
    import datetime

    created = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    return (f"# created: {created.isoformat().replace('+00:00', 'Z')}\n"
            f"# public key: {identity.recipient}\n{identity.to_string()}\n")


def load_identities(path: str, args: Namespace, data: bytes | None = None
                    ) -> list[age.Identity]:
    """The age identities of an identity file (whose content is `data` when read already); a
    file that is itself an age file (encrypted to a passphrase, binary or armoured) is
    decrypted first, asking for its passphrase."""
    from . import age
    if data is None:
        data = cli._read_key_file(path)
    try:
        if age.looks_like_age(data[:64]):
            passphrase = cli._passphrase(f"Passphrase for identity file {path}: ", args, path)
            data = age.decrypt_bytes(data, age.ScryptIdentity(passphrase))
        if _IDENTITY_MARK not in data:
            raise cli.CliError(f"{path} holds no age identity (AGE-SECRET-KEY-…); korvix"
                               " identities open korvix files only")
        return list(age.parse_identity_file(data.decode("utf-8", "replace")))
    except age.AgeError as exc:  # a wrong passphrase: the library's words
        raise cli.CliError(f"{path}: {exc}" if isinstance(exc, age.NoIdentityMatchError) else
                           f"{path} is not a usable age identity file: {exc}") from None


def is_age_identity(data: bytes) -> bool:
    """Whether a key file's content is for age files: age identities, or an age file (an
    identity file encrypted to a passphrase)."""
    if _IDENTITY_MARK in data:
        return True
    if data.lstrip().startswith(_KORVIX_IDENTITY):
        return False
    return looks_like_age(data[:64])


def looks_like_age(head: bytes) -> bool:
    """Whether data starting with `head` may be an age file (loads korvix.age)."""
    from . import age
    return age.looks_like_age(head)


# --- commands -------------------------------------------------------------------------------

def keygen(args: Namespace) -> bool:
    if not args.age:
        if args.classical:
            raise cli.CliError("--classical applies to age identities: add --age")
        return False
    if args.level != 768:
        raise cli.CliError("--level chooses an ML-KEM level for korvix identities; age identities"
                           " are mlkem768x25519 (or X25519 with --classical)")
    from . import age
    identity = age.X25519Identity.generate() if args.classical else age.HybridIdentity.generate()
    text = identity_file_text(identity).encode()
    output = cli._secret_output(args.output)
    protect = _protect(args)

    def content() -> bytes:
        return age.encrypt_bytes(text, _scrypt_recipient(args), armor=True) if protect else text

    if output is None:
        sys.stdout.buffer.write(content())
        sys.stdout.flush()
        sys.stderr.write(f"Public key: {identity.recipient}\n")
        return True
    from . import _private_files

    with cli._new_file(output, "keygen"):
        _private_files.create(output, content())
    sys.stdout.write(f"{identity.recipient}\n")
    return True


def pubkey(args: Namespace, data: bytes) -> bool:
    if not args.age and not is_age_identity(data):
        return False
    from . import age
    for identity in load_identities(args.identity, args, data):
        if not isinstance(identity, age.ScryptIdentity):  # identity files hold keys only
            sys.stdout.write(f"{identity.recipient}\n")
    return True


def _wants_age(args: Namespace) -> bool:
    return bool(args.age or _protect(args) or args.armor or args.recipients_file
                or any(r.lower().startswith("age1") for r in args.recipient or ()))


def encrypt(args: Namespace) -> bool:
    if not _wants_age(args):
        if not args.recipient:  # a usage error, reported as the parser reports one
            cli.build_parser().commands["encrypt"][1].error(
                "one of the arguments -r/--recipient, -R/--recipients-file, -p/--passphrase"
                " is required")
        return False
    if args.chunk_size is not None:
        raise cli.CliError("--chunk-size applies to korvix files; age chunks are always 64 KiB")
    from . import age
    recipients: list[age.Recipient] = []
    try:
        for text in args.recipient or ():
            if not text.lower().startswith("age1"):
                cli.refuse_ssh_keys(text, "the recipient")
                raise cli.CliError(f"{text[:40]!r} is not an age recipient (age1pq1… or age1…)")
            recipients.append(age.parse_recipient(text))
    except age.KeyFormatError as exc:
        raise cli.CliError(str(exc)) from None
    for path in args.recipients_file or ():
        data = cli._read_key_file(path, "the recipients file")
        cli.refuse_ssh_keys(data, path)
        try:
            recipients += age.parse_recipient_file(data.decode("utf-8", "replace"))
        except age.KeyFormatError as exc:
            raise cli.CliError(f"{path}: {exc}") from None
    if _protect(args):
        if recipients:
            raise cli.CliError("-p cannot be combined with -r or -R: a passphrase must be an"
                               " age file's only recipient")
        recipients.append(_scrypt_recipient(args))
    if not recipients:
        raise cli.CliError("no recipient: give -r, -R or -p")

    def work(inp: cli._Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        age.encrypt_file(inp.file, dst, recipients, armor=args.armor, progress=bar)

    cli._transfer(args, "encrypting", args.recipients_file or (), work)
    return True


def decrypt(args: Namespace, inp: cli._Input, given: list[tuple[str, bytes]]) -> None:
    """Decrypt the age file `inp` with the age identity files among `given` (path, content),
    or with a passphrase when no -i is given."""
    from . import age

    identities: list[age.Identity] = []
    fitting = [(path, data) for path, data in given if is_age_identity(data)]
    if given and not fitting:
        paths = [path for path, _ in given]
        raise cli.CliError(f"{inp.name} is an age file, and {cli._names(paths)}"
                           f" {'holds' if len(paths) == 1 else 'hold'} no age identity"
                           " (AGE-SECRET-KEY-…); korvix identities open korvix files only")
    for path, data in fitting:
        identities += load_identities(path, args, data)
    if not identities:
        identities.append(age.ScryptIdentity(cli._passphrase("Passphrase: ", args,
                                                             inp.name)))

    def work(inp: cli._Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        age.decrypt_file(inp.file, dst, identities, progress=bar)

    cli._transfer(args, "decrypting", (), work, inp)
