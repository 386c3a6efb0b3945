"""korvix encrypt: a korvix file to one public key, or an age file to age recipients (-r
age1…, -R) or a passphrase (-p)."""

from __future__ import annotations

import os

from ._errors import CliError
from ._options import new_passphrase_options, passphrase_source_options, transfer_options
from ._parser import ArgumentTypeError, UsageError
from ._passphrase import PASSPHRASE_ENV

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

    from .. import age
    from ._input import Input
    from ._parser import ArgumentParser, Namespace
    from ._progress import ProgressBar

_DEFAULT_CHUNK_SIZE = 64 << 10  # korvix.files.DEFAULT_CHUNK_SIZE, without importing it for --help
_MAX_CHUNK_SIZE = 1 << 24  # korvix.files.MAX_CHUNK_SIZE

EXAMPLES = """\
  korvix encrypt -r key.pub -o report.pdf.kvx report.pdf
  tar c docs | korvix encrypt -r "$(cat key.pub)" > docs.tar.kvx
  korvix encrypt -r age1pq1… -r age1pq1… -o notes.age notes.txt   (age)
  korvix encrypt -p -o notes.age notes.txt   (age, to a passphrase)
OUT is replaced only once complete; a FIFO or device is written to as it
is, and a symlink is followed (the link stays)."""


def _chunk_size(text: str) -> int:
    units = {"k": 1 << 10, "m": 1 << 20}
    scale = units.get(text[-1:].lower(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        raise ArgumentTypeError(f"not a size: {text!r}") from None
    if not 1 <= value <= _MAX_CHUNK_SIZE:
        raise ArgumentTypeError("the chunk size must be 1 byte to 16M")
    return value


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("-r", "--recipient", action="append", metavar="RECIPIENT",
                   help="the public key (armour, JSON, URL-safe Base64 or SPKI PEM) or a file"
                        " holding it; one recipient per korvix file. Or an age recipient"
                        " (age1pq1…, age1…), repeatable")
    p.add_argument("-R", "--recipients-file", action="append", metavar="FILE",
                   help="age: encrypt to every recipient listed in FILE (one per line, #"
                        " comments); may be repeated")
    p.add_argument("-p", "--passphrase", action="store_true",
                   help=f"age: encrypt to a passphrase (asked twice on the terminal, or"
                        f" ${PASSPHRASE_ENV}); no other recipient may be given")
    p.add_argument("-a", "--armor", "--armour", action="store_true",
                   help="age: write ASCII armour (PEM) instead of binary")
    p.add_argument("--age", action="store_true",
                   help="write an age file (chosen by itself for age1… recipients, -R, -p, -a)")
    passphrase_source_options(p, "", "the passphrase of -p (implies -p)")
    new_passphrase_options(p)
    p.add_argument("--chunk-size", type=_chunk_size, metavar="SIZE",
                   help="plaintext bytes per frame, e.g. 16k or 1m (default 64k)")
    transfer_options(p, "output file (written beside OUT, renamed when complete); default"
                        " stdout, which must not be a terminal")


def run(args: Namespace) -> None:
    from ._age_keys import protect

    if (args.age or protect(args) or args.armor or args.recipients_file
            or any(r.lower().startswith("age1") for r in args.recipient or ())):
        _encrypt_age(args)
    elif not args.recipient:
        raise UsageError("one of the arguments -r/--recipient, -R/--recipients-file,"
                         " -p/--passphrase is required")
    else:
        _encrypt_korvix(args)


def _encrypt_korvix(args: Namespace) -> None:
    from .. import files
    from ._recipients import parse_recipient
    from ._transfer import transfer

    if len(args.recipient) > 1:
        raise CliError(f"{len(args.recipient)} recipients given: a korvix file has one recipient;"
                       " for several, encrypt to age recipients (korvix keygen --age)")
    public_key, level = parse_recipient(args.recipient[0])
    chunk_size = args.chunk_size or _DEFAULT_CHUNK_SIZE

    def work(inp: Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        files.encrypt_file(inp.file, dst, public_key, level=level, chunk_size=chunk_size,
                           progress=bar)

    recipient_files = [r for r in args.recipient if os.path.isfile(r)]
    transfer(args, "encrypting", recipient_files, work)


def _age_recipients(args: Namespace) -> list[age.Recipient]:
    """The recipients of -r, -R and -p (which must come alone)."""
    from .. import age
    from ._age_keys import protect, scrypt_recipient
    from ._keyfiles import read_key_file
    from ._plugin_ui import TerminalUI
    from ._recipients import refuse_ssh_keys

    recipients: list[age.Recipient] = []
    ui = TerminalUI()
    try:
        for text in args.recipient or ():
            if not text.lower().startswith("age1"):
                refuse_ssh_keys(text, "the recipient")
                raise CliError(f"{text[:40]!r} is not an age recipient (age1pq1… or age1…)")
            recipients.append(age.parse_recipient(text, plugins=True, ui=ui))
    except age.KeyFormatError as exc:
        raise CliError(str(exc)) from None
    for path in args.recipients_file or ():
        data = read_key_file(path, "the recipients file")
        refuse_ssh_keys(data, path)
        try:
            recipients += age.parse_recipient_file(data.decode("utf-8", "replace"), plugins=True,
                                                     ui=ui)
        except age.KeyFormatError as exc:
            raise CliError(f"{path}: {exc}") from None
    if protect(args):
        if recipients:
            raise CliError("-p cannot be combined with -r or -R: a passphrase must be an"
                           " age file's only recipient")
        recipients.append(scrypt_recipient(args))
    if not recipients:
        raise CliError("no recipient: give -r, -R or -p")
    return recipients


def _encrypt_age(args: Namespace) -> None:
    if args.chunk_size is not None:
        raise CliError("--chunk-size applies to korvix files; age chunks are always 64 KiB")
    from .. import age
    from ._transfer import transfer

    recipients = _age_recipients(args)

    def work(inp: Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        age.encrypt_file(inp.file, dst, recipients, armor=args.armor, progress=bar)

    transfer(args, "encrypting", args.recipients_file or (), work)
