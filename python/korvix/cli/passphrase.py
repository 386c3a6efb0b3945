"""korvix passphrase: set, change or remove the passphrase of an identity file."""

from __future__ import annotations

from _korvix_core import KorvixError

from ._errors import CliError
from ._options import new_passphrase_options, passphrase_source_options

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser, Namespace

EXAMPLES = """\
  korvix passphrase key.txt
  korvix passphrase --remove key.txt"""


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("identity", metavar="IDENTITY", help="identity file (replaced atomically)")
    p.add_argument("--remove", action="store_true", help="store the identity unprotected")
    passphrase_source_options(p, "", "the current passphrase")
    passphrase_source_options(p, "new-", "the new passphrase")
    new_passphrase_options(p)


def run(args: Namespace) -> None:
    from .. import keys
    from ._keyfiles import read_key_file
    from ._passphrase import NEW_PASSPHRASE_ENV, existing_passphrase, new_passphrase, scrypt_cost

    text = read_key_file(args.identity)
    try:
        protected = keys.identity_is_protected(text)
    except KorvixError as exc:
        raise CliError(f"{args.identity} is not a usable identity: {exc}") from None
    if args.remove and args.cost is not None:
        raise CliError("--cost applies only to a new passphrase, not with --remove")
    old = (existing_passphrase(f"Current passphrase for {args.identity}: ", args)
           if protected else None)
    new = None if args.remove else new_passphrase(args, "new_", NEW_PASSPHRASE_ENV)
    try:
        keys.change_passphrase(args.identity, old, new, cost=scrypt_cost(args))
    except KorvixError as exc:
        raise CliError(f"{args.identity}: {exc}") from None
