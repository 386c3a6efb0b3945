"""korvix import: an identity from an ML-KEM PKCS#8 private key (PEM or DER). The module is
import_ because import is a keyword."""

from __future__ import annotations

import sys

from _korvix_core import KorvixError

from ._errors import CliError
from ._options import identity_output_options

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser, Namespace

EXAMPLES = """\
  korvix import -o key.txt key.pem
  korvix import --passphrase -o key.txt key.pem
  openssl genpkey -algorithm ML-KEM-768 | korvix import -o key.txt -   (OpenSSL 3.5+)"""


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("key", metavar="KEY", help="PKCS#8 private key file, or '-' for stdin")
    identity_output_options(p, "IDENTITY")


def run(args: Namespace) -> None:
    from .. import keys
    from ._identities import store_identity
    from ._keyfiles import MAX_KEY_FILE, read_key_file, refuse_large
    from ._output import secret_output

    output = secret_output(args.output)
    if args.key == "-":
        source, data = "stdin", sys.stdin.buffer.read(MAX_KEY_FILE + 1)
        refuse_large(source, data)
    else:
        source, data = args.key, read_key_file(args.key, "the key")
    if data.lstrip().startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----"):
        raise CliError(f"{source} is an encrypted PKCS#8 key; decrypt it first"
                       " (openssl pkey -in KEY -out PLAIN)")
    try:
        identity = keys.identity_from_pkcs8(data)
    except KorvixError as exc:
        raise CliError(f"{source} is not an ML-KEM PKCS#8 private key: {exc}") from None
    store_identity(identity, output, args, "import")
