"""korvix pubkey: the public key of a korvix identity, or the recipients of an age identity
file."""

from __future__ import annotations

import sys

from ._errors import CliError
from ._keyfiles import read_key_file
from ._options import identity_input_options

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser, Namespace

EXAMPLES = """\
  korvix pubkey key.txt > key.pub
  korvix pubkey --format spki key.txt
  korvix pubkey --json key.txt"""


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("identity", metavar="IDENTITY", help="identity file")
    p.add_argument("--format", choices=["armour", "json", "url", "spki"], default="armour",
                   help="armour: the ML-KEM PUBLIC KEY armour (default); json: korvix JSON;"
                        " url: URL-safe Base64; spki: SubjectPublicKeyInfo PEM")
    p.add_argument("--json", action="store_true", help="same as --format json")
    identity_input_options(p)
    p.add_argument("--age", action="store_true",
                   help="print the age recipient of each identity in an age identity file"
                        " (also chosen by itself for such a file)")


def run(args: Namespace) -> None:
    text = read_key_file(args.identity)  # once: it may be a pipe
    from ._age_keys import is_age_identity

    if args.age or is_age_identity(text):
        _age_recipients(args, text)
        return
    from ._identities import load_identity
    from ._recipients import public_key_text

    identity = load_identity(args.identity, args, text)
    form = "json" if args.json else args.format
    sys.stdout.write(public_key_text(identity.public_key, identity.level, form))


def _age_recipients(args: Namespace, text: bytes) -> None:
    from .. import age
    from ._age_keys import load_identities

    for identity in load_identities(args.identity, args, text):
        if isinstance(identity, age.PluginIdentity):
            raise CliError(f"{args.identity}: the recipient of an age-plugin-{identity.plugin}"
                           " identity comes from the plugin, not from the identity's text")
        if not isinstance(identity, age.ScryptIdentity):  # identity files hold keys only
            sys.stdout.write(f"{identity.recipient}\n")
