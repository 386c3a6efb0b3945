"""korvix keygen: a new identity, korvix (ML-KEM) or age (--age), and its public key."""

from __future__ import annotations

import sys

from .._levels import LEVELS
from ._errors import CliError
from ._options import identity_output_options
from ._output import new_file, secret_output

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser, Namespace

_LEVELS = {int(p.level): p.level for p in LEVELS}  # --level 512 and so on

EXAMPLES = """\
  korvix keygen -o ~/.korvix/key.txt
  korvix keygen --level 1024 --passphrase -o key.txt
  korvix keygen -o - > key.txt     (identity to stdout, public key to stderr)
  korvix keygen --age -o age-key.txt   (an age identity, post-quantum)"""


def add_arguments(p: ArgumentParser) -> None:
    identity_output_options(p, "FILE")
    p.add_argument("--level", type=int, choices=sorted(_LEVELS), default=768,
                   help="ML-KEM parameter set (default 768)")
    p.add_argument("--age", action="store_true",
                   help="make an age identity (post-quantum mlkem768x25519 unless --classical)"
                        " in age's identity file format; --passphrase encrypts the file to a"
                        " passphrase, as age does")
    p.add_argument("--classical", action="store_true",
                   help="with --age: a classical X25519 identity, for age versions without"
                        " post-quantum keys")


def run(args: Namespace) -> None:
    if args.age:
        _age_identity(args)
        return
    if args.classical:
        raise CliError("--classical applies to age identities: add --age")
    from .. import keys
    from ._identities import store_identity

    output = secret_output(args.output)
    store_identity(keys.generate_identity(_LEVELS[args.level]), output, args, "keygen")


def _age_identity(args: Namespace) -> None:
    """An age identity file, encrypted to a passphrase (armoured, as age does) when asked."""
    if args.level != 768:
        raise CliError("--level chooses an ML-KEM level for korvix identities; age identities"
                       " are mlkem768x25519 (or X25519 with --classical)")
    from .. import _private_files, age
    from ._age_keys import identity_file_text, protect, scrypt_recipient

    identity = age.X25519Identity.generate() if args.classical else age.HybridIdentity.generate()
    text = identity_file_text(identity).encode()
    output = secret_output(args.output)
    protected = protect(args)

    def content() -> bytes:
        return age.encrypt_bytes(text, scrypt_recipient(args), armor=True) if protected else text

    if output is None:
        sys.stdout.buffer.write(content())
        sys.stdout.flush()
        sys.stderr.write(f"Public key: {identity.recipient}\n")
        return
    with new_file(output, "keygen"):
        _private_files.create(output, content())
    sys.stdout.write(f"{identity.recipient}\n")
