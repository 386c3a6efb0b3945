"""The options several commands share, declared once: passphrase sources, new passphrases,
identity input and output, and the transfer options of encrypt and decrypt."""

from __future__ import annotations

from ._parser import ArgumentTypeError
from ._passphrase import MIN_PASSPHRASE, NEW_PASSPHRASE_ENV, PASSPHRASE_ENV, REQUIRE_PASSPHRASE_ENV

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._parser import ArgumentParser

# log2 of keys.DEFAULT_COST's n, for --cost's help: building the parser must not import
# korvix.keys (tests/cli/test_cli.py checks that the two agree)
DEFAULT_COST_LOG2 = 18

ENVIRONMENT_HELP = f"""\
environment:
  {PASSPHRASE_ENV}      passphrase of a protected identity, read instead of asking on
                         the terminal (also the new passphrase of keygen or import
                         --passphrase)
  {NEW_PASSPHRASE_ENV}  the new passphrase for 'korvix passphrase'
  {REQUIRE_PASSPHRASE_ENV}=1  refuse identities that no passphrase protects
Environment variables are visible to processes of the same user (/proc/PID/environ) and
inherited by child processes: prefer --passphrase-file or --passphrase-fd in scripts.
"""


def identity_output_options(p: ArgumentParser, metavar: str) -> None:
    """The options of the commands that make an identity (keygen, import)."""
    p.add_argument("-o", "--output", metavar=metavar,
                   help="identity file to create (mode 0600, never overwritten); '-' for"
                        " stdout. Without -o the identity goes to stdout unless it is a terminal")
    p.add_argument("--passphrase", action="store_true",
                   help=f"protect the identity with a passphrase (asked twice, or ${PASSPHRASE_ENV})")
    passphrase_source_options(p, "", "the new passphrase (implies --passphrase)")
    new_passphrase_options(p)


def passphrase_source_options(p: ArgumentParser, prefix: str, what: str) -> None:
    """--{prefix}passphrase-file and --{prefix}passphrase-fd: where scripts give a passphrase."""
    group = p.add_mutually_exclusive_group()
    group.add_argument(f"--{prefix}passphrase-file", metavar="FILE",
                       help=f"read {what} from the first line of FILE")
    group.add_argument(f"--{prefix}passphrase-fd", metavar="FD", type=int,
                       help=f"read {what} from the first line of file descriptor FD")


def new_passphrase_options(p: ArgumentParser) -> None:
    p.add_argument("--cost", type=_cost_exponent, metavar="LOG2N",
                   help="scrypt cost of the new passphrase: N = 2^LOG2N (16 to 20), r = 8, p = 1"
                        f" (default {DEFAULT_COST_LOG2}: 256 MiB per guess)")
    p.add_argument("--allow-weak-passphrase", action="store_true",
                   help=f"accept a new passphrase shorter than {MIN_PASSPHRASE} characters")


def identity_input_options(p: ArgumentParser) -> None:
    """The options of the commands that read an identity (pubkey, decrypt, export)."""
    passphrase_source_options(p, "", "the identity's passphrase")
    p.add_argument("--require-passphrase", action="store_true",
                   help="refuse an identity that no passphrase protects"
                        f" (also ${REQUIRE_PASSPHRASE_ENV}=1)")


def _cost_exponent(text: str) -> int:
    if text not in {str(k) for k in range(16, 21)}:
        raise ArgumentTypeError(f"the cost is log2 of scrypt's N, 16 to 20, not {text!r}")
    return int(text)


def transfer_options(p: ArgumentParser, output_help: str) -> None:
    """The options of encrypt and decrypt beside their keys."""
    p.add_argument("-o", "--output", metavar="OUT", help=output_help)
    p.add_argument("--force", action="store_true",
                   help="allow OUT to be the input, an identity, recipient or passphrase file,"
                        " or a file holding a secret key (it is replaced)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    p.add_argument("--progress", action="store_true",
                   help="draw the progress bar even where it would not be drawn: stderr not a"
                        " terminal, or another korvix drawing on it")
    p.add_argument("input", nargs="?", metavar="IN", help="input file (default stdin)")
