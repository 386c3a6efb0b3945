"""The ``korvix`` command: identity files and file encryption, korvix files and age files.

    korvix keygen -o key.txt            make an identity (prints its public key)
    korvix pubkey key.txt               print the public key of an identity
    korvix encrypt -r PUBKEY -o f.kvx f encrypt a file to a public key
    korvix decrypt -i key.txt -o f f.kvx
    korvix passphrase key.txt           change or set an identity's passphrase
    korvix export -o key.pem key.txt    the identity as PKCS#8 for OpenSSL and others
    korvix import -o key.txt key.pem    an identity from a PKCS#8 private key

Each command exits 0 on success and 1 on any failure, with one line on stderr; ``--help``
describes each. One module per command (korvix.cli.keygen, ...) declares its options
(``add_arguments``) and does its work (``run``), for both formats it handles; the modules
whose names begin with an underscore hold what several commands share.

Start-up matters for a command run once per file: this module imports only the parser and
the chosen command's module, which import korvix.keys (hashlib), korvix.files, korvix.age,
getpass, socket and fcntl only when they use them; signals go through the C module _signal
(signal imports enum); and argparse's import alone costs as much as all the rest, so the
parser (korvix.cli._parser) is a small argparse-compatible one.
"""

from __future__ import annotations

import os
import sys

import _korvix_core as core
from _korvix_core import KorvixError

from .._version import __version__
from ._errors import CliError, Signalled
from ._parser import ArgumentParser, Commands, UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import ModuleType

# command: (its module in this package, the summary `korvix --help` lists and its help opens)
COMMANDS: dict[str, tuple[str, str]] = {
    "keygen": ("keygen", "Make a new identity (korvix ML-KEM, or age with --age) and print its"
                         " public key."),
    "pubkey": ("pubkey", "Print the public key of an identity."),
    "encrypt": ("encrypt", "Encrypt a file (or stdin) to a public key."),
    "decrypt": ("decrypt", "Decrypt a korvix or age file (or stdin) with an identity."),
    "passphrase": ("passphrase", "Set, change or remove the passphrase of an identity file."),
    "export": ("export", "Write an identity's key as PKCS#8 (or SPKI) PEM for other software."),
    "import": ("import_", "Make an identity from an ML-KEM PKCS#8 private key (PEM or DER)."),
}


def command_module(name: str) -> ModuleType:
    """The module of the command `name` (imported now)."""
    module = f"{__name__}.{COMMANDS[name][0]}"
    __import__(module)
    return sys.modules[module]


def command_parser(name: str) -> ArgumentParser:
    """The parser of one command, its module imported: nothing of the other commands loads."""
    from ._options import ENVIRONMENT_HELP

    module = command_module(name)
    summary = COMMANDS[name][1]
    parser = ArgumentParser(f"korvix {name}", summary,
                            "examples:\n" + module.EXAMPLES + "\n" + ENVIRONMENT_HELP)
    module.add_arguments(parser)
    parser.set_defaults(run=module.run)
    return parser


def build_parser() -> Commands:
    from ._options import ENVIRONMENT_HELP

    return Commands("Post-quantum file encryption: age files (c2sp.org/age) and korvix files.",
                    ENVIRONMENT_HELP, f"korvix {__version__}",
                    {name: summary for name, (_, summary) in COMMANDS.items()}, command_parser)
def _c_signal() -> ModuleType:
    """The C module under signal, which imports enum and so costs more than the rest of the
    start-up (typeshed has no stub for it: its attributes are Any)."""
    return __import__("_signal")


def _raise_signalled(signum: int, frame: object) -> None:
    raise Signalled(signum)


def _catch_termination() -> list[tuple[int, object]]:
    """Turn SIGTERM and SIGHUP into an exception that unwinds like Ctrl-C, so that partial
    output is removed; returns the handlers to put back."""
    _signal = _c_signal()

    previous: list[tuple[int, object]] = []
    for name in ("SIGTERM", "SIGHUP"):  # SIGHUP does not exist on Windows
        signum = getattr(_signal, name, None)
        if signum is None:
            continue
        try:
            previous.append((signum, _signal.signal(signum, _raise_signalled)))
        except (ValueError, OSError):  # not the main thread
            break
    return previous


def _restore_signals(previous: list[tuple[int, object]]) -> None:
    _signal = _c_signal()
    for signum, handler in previous:
        _signal.signal(signum, handler)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    commands = build_parser()
    args = commands.parse_args(argv)
    previous = _catch_termination()
    try:
        args.run(args)
    except UsageError as exc:  # as the parser reports one
        assert commands.chosen is not None
        commands.chosen.error(str(exc))
    except CliError as exc:
        message = str(exc)
    except KorvixError as exc:
        from .. import files

        message = str(exc) or type(exc).__name__
        if isinstance(exc, files.AlteredDataError):
            message = f"decryption failed: {exc}"
        elif isinstance(exc, core.DecryptionError):
            message = f"decryption failed: wrong identity, or the data was altered ({exc})"
    except BrokenPipeError:
        # The reader went away (as in `korvix decrypt ... | head`): stop quietly, and keep
        # the interpreter's final flush of stdout from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as exc:
        name = f" {exc.filename}" if exc.filename else ""
        message = f"{exc.strerror or exc}{':' if name else ''}{name}"
    except KeyboardInterrupt:
        return 130
    except Signalled as exc:
        return 128 + exc.signum
    else:
        return 0
    finally:
        _restore_signals(previous)
    sys.stderr.write(f"korvix: error: {message}\n")
    return 1
