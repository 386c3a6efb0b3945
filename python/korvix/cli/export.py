"""korvix export: an identity's key as PKCS#8 (or its public key as SPKI) PEM for other
software."""

from __future__ import annotations

import sys

from ._errors import CliError
from ._options import identity_input_options

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser, Namespace

EXAMPLES = """\
  korvix export -o key.pem key.txt      (PKCS#8 as OpenSSL 3.5 and cryptography read it)
  korvix export --format spki key.txt > key.spki.pem
  korvix export -o - key.txt | ssh host korvix import -o key.txt -
A PKCS#8 file is not encrypted: whoever reads it holds the key."""


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("identity", metavar="IDENTITY", help="identity file")
    p.add_argument("--format", choices=["pkcs8", "pkcs8-expanded", "spki"], default="pkcs8",
                   help="pkcs8: the private key in the RFC 9935 seed form (default);"
                        " pkcs8-expanded: the expanded decapsulation key (for an identity"
                        " without a seed); spki: the public key")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="file to create (mode 0600, never overwritten); '-' for stdout. Without"
                        " -o a private key goes to stdout unless it is a terminal")
    identity_input_options(p)


def run(args: Namespace) -> None:
    from .. import _private_files, keys
    from ._identities import load_identity
    from ._output import Nothing, new_file, secret_output

    if args.format == "spki":
        output = None if args.output in (None, "-") else args.output
    else:
        output = secret_output(args.output)
    with new_file(output, "export") if output is not None else Nothing():
        identity = load_identity(args.identity, args)
        if args.format == "spki":
            text = keys.public_key_to_spki_pem(identity.public_key)
        elif args.format == "pkcs8" and identity.seed is None:
            raise CliError(f"{args.identity} holds the expanded key without its seed;"
                           " use --format pkcs8-expanded")
        else:
            text = keys.identity_to_pkcs8_pem(identity,
                                              "seed" if args.format == "pkcs8" else "expanded")
        if output is None:
            sys.stdout.write(text)
        else:
            _private_files.create(output, text.encode("ascii"))
