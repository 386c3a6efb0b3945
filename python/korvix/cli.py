"""The ``korvix`` command: identity files and file encryption to ML-KEM public keys.

    korvix keygen -o key.txt            make an identity (prints its public key)
    korvix pubkey key.txt               print the public key of an identity
    korvix encrypt -r PUBKEY -o f.kvx f encrypt a file to a public key
    korvix decrypt -i key.txt -o f f.kvx
    korvix passphrase key.txt           change or set an identity's passphrase
    korvix export -o key.pem key.txt    the identity as PKCS#8 for OpenSSL and others
    korvix import -o key.txt key.pem    an identity from a PKCS#8 private key

Each command exits 0 on success and 1 on any failure, with one line on stderr; ``--help``
describes each. Encrypted files are korvix files (korvix.files, docs/file-format.md).

Start-up matters for a command run once per file: this module imports only what every
command needs (os, sys, time, errno, the core). korvix.keys (hashlib),
korvix.files, getpass, socket and fcntl load only in the commands that use them; signals go
through the C module _signal (signal imports enum); and since argparse's import alone cost
as much as all the rest, the argument parser below is a small argparse-compatible one.
"""

from __future__ import annotations

import errno
import os
import stat  # imported by os already
import sys
import time

import _korvix_core as core
from _korvix_core import KorvixError, SecurityLevel

from . import _age_cli  # AGE HOOK: the age side of the commands (loads korvix.age when used)
from ._levels import LEVELS
from ._version import __version__

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from types import ModuleType
    import socket
    from typing import Any, BinaryIO, NoReturn, TextIO

    from . import _private_files, files, keys
    from ._file_types import BinarySource
    from .files import DecryptingReader
else:
    class _LazyModule:
        """A submodule imported on first attribute access (korvix.keys pulls in hashlib,
        korvix.files its own readers: only the commands that use them pay)."""

        def __init__(self, name: str) -> None:
            self._name = name

        def __getattr__(self, attr: str) -> object:
            __import__(self._name)
            return getattr(sys.modules[self._name], attr)

    keys = _LazyModule("korvix.keys")
    files = _LazyModule("korvix.files")
    _private_files = _LazyModule("korvix._private_files")

PASSPHRASE_ENV = "KORVIX_PASSPHRASE"
NEW_PASSPHRASE_ENV = "KORVIX_NEW_PASSPHRASE"
REQUIRE_PASSPHRASE_ENV = "KORVIX_REQUIRE_PASSPHRASE"
MIN_PASSPHRASE = 8  # characters of a new passphrase, unless --allow-weak-passphrase
_MAX_PASSPHRASE = 4096  # bytes of a line read from --passphrase-file or --passphrase-fd
PROGRESS_MIN = 4 << 20  # inputs smaller than this finish before a bar is worth drawing
MAX_KEY_FILE = 1 << 20  # bytes of a key file (-i, -R, -r FILE, import): read whole, never cut
_LEVELS = {int(p.level): p.level for p in LEVELS}  # --level 512 and so on
# log2 of keys.DEFAULT_COST's n, for --cost's help: building the parser must not import
# korvix.keys (tests/test_cli.py checks that the two agree)
_DEFAULT_COST_LOG2 = 18
_PUBLIC_BEGIN = "-----BEGIN ML-KEM PUBLIC KEY-----"
_PUBLIC_END = "-----END ML-KEM PUBLIC KEY-----"
_DEFAULT_CHUNK_SIZE = 64 << 10  # korvix.files.DEFAULT_CHUNK_SIZE, without importing it for --help
_MAX_CHUNK_SIZE = 1 << 24  # korvix.files.MAX_CHUNK_SIZE
_KORVIX_MAGIC = b"KORVIX"  # korvix.files.MAGIC, without importing korvix.files
_SNIFF = 64  # bytes after any leading whitespace that tell the format of an input
_SNIFF_LIMIT = 1 << 20  # whitespace read at most before an input is taken for no age armour
_WHITESPACE = b" \t\r\n"  # what may come before an age file's armour

_ENVIRONMENT_HELP = f"""\
environment:
  {PASSPHRASE_ENV}      passphrase of a protected identity, read instead of asking on
                         the terminal (also the new passphrase of keygen or import
                         --passphrase)
  {NEW_PASSPHRASE_ENV}  the new passphrase for 'korvix passphrase'
  {REQUIRE_PASSPHRASE_ENV}=1  refuse identities that no passphrase protects
Environment variables are visible to processes of the same user (/proc/PID/environ) and
inherited by child processes: prefer --passphrase-file or --passphrase-fd in scripts.
"""


class CliError(Exception):
    """A failure reported as one line on stderr and exit status 1."""


class _Signalled(BaseException):
    """SIGTERM or SIGHUP arrived: unwind (removing partial output) as for Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# --- argument parsing -----------------------------------------------------------------------
# argparse alone costs as much start-up time as everything else here together, so the commands
# are parsed by this small parser instead. It takes argparse's add_argument calls (the subset
# used here: store, store_true, append, help, version; type, choices, default, required,
# metavar, nargs="?" for positionals) and answers the same way: --help prints and exits 0, a
# usage error prints the usage and "korvix CMD: error: ..." and exits 2.

class ArgumentTypeError(ValueError):
    """Raised by a type= function to reject a value with its own message."""


class Namespace:
    """The parsed arguments, as attributes."""

    def __init__(self, **values: object) -> None:
        self.__dict__.update(values)

    def __getattr__(self, name: str) -> Any:  # for the type checker: any attribute
        raise AttributeError(name)


class _Option:
    __slots__ = ("flags", "dest", "action", "type", "choices", "default", "required",
                 "metavar", "help", "nargs")

    def __init__(self, flags: tuple[str, ...], dest: str, action: str, type: Callable[[str], object] | None,
                 choices: Sequence[object] | None, default: object, required: bool,
                 metavar: str | None, help: str, nargs: str | None) -> None:
        self.flags, self.dest, self.action, self.type = flags, dest, action, type
        self.choices, self.default, self.required = choices, default, required
        self.metavar, self.help, self.nargs = metavar, help, nargs

    @property
    def positional(self) -> bool:
        return not self.flags[0].startswith("-")

    @property
    def takes_value(self) -> bool:
        return self.action in ("store", "append")

    def label(self) -> str:
        """The option as help shows it: `-o OUT, --output OUT`."""
        if self.positional:
            return self.metavar or self.dest
        value = f" {self.metavar or self.dest.upper()}" if self.takes_value else ""
        return ", ".join(flag + value for flag in self.flags)

    def usage(self) -> str:
        if self.positional:
            return f"[{self.label()}]" if self.nargs == "?" else self.label()
        text = self.flags[0]
        if self.takes_value:
            text += f" {self.metavar or self.dest.upper()}"
        return text if self.required else f"[{text}]"


def _wrap(text: str, width: int) -> list[str]:
    lines: list[str] = []
    line = ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return [*lines, line] if line else lines


class ArgumentParser:
    """A command's arguments: argparse's interface, for the calls this module makes."""

    def __init__(self, prog: str, description: str = "", epilog: str = "") -> None:
        self.prog, self.description, self.epilog = prog, description, epilog
        self._options: list[_Option] = []
        self._defaults: dict[str, object] = {}
        self._groups: list[list[_Option]] = []
        self.add_argument("-h", "--help", action="help", help="show this help message and exit")

    def add_argument(self, *flags: str, action: str = "store",
                     type: Callable[[str], object] | None = None,
                     choices: Sequence[object] | None = None, default: object = None,
                     required: bool = False, metavar: str | None = None, help: str = "",
                     nargs: str | None = None, dest: str | None = None) -> _Option:
        long = next((f for f in flags if f.startswith("--")), flags[0])
        name = dest or long.lstrip("-").replace("-", "_")
        if action == "store_true" and default is None:
            default = False
        option = _Option(flags, name, action, type, choices, default, required, metavar, help,
                         nargs)
        self._options.append(option)
        return option

    def add_mutually_exclusive_group(self) -> _Group:
        group = _Group(self)
        self._groups.append(group.options)
        return group

    def set_defaults(self, **values: object) -> None:
        self._defaults.update(values)

    def format_usage(self) -> str:
        parts = [o.usage() for o in self._options if not o.positional]
        parts += [o.usage() for o in self._options if o.positional]
        return f"usage: {self.prog} {' '.join(parts)}\n"

    def format_help(self) -> str:
        width = max(min(_columns(sys.stdout) - 2, 100), 40)
        out = [self.format_usage()]
        if self.description:
            out.append("\n" + "\n".join(_wrap(self.description, width)) + "\n")
        for title, positional in (("positional arguments", True), ("options", False)):
            shown = [o for o in self._options if o.positional == positional]
            if not shown:
                continue
            out.append(f"\n{title}:\n")
            for option in shown:
                label = "  " + option.label()
                text = option.help
                if option.choices is not None and option.takes_value and "{" not in label:
                    text = f"{{{','.join(map(str, option.choices))}}} {text}"
                lines = _wrap(text, width - 24) or [""]
                if len(label) <= 22:
                    out.append(f"{label:<24}{lines[0]}\n")
                    lines = lines[1:]
                else:
                    out.append(label + "\n")
                out.extend(" " * 24 + line + "\n" for line in lines)
        if self.epilog:
            out.append("\n" + self.epilog.rstrip("\n") + "\n")
        return "".join(out)

    def print_help(self) -> None:
        sys.stdout.write(self.format_help())

    def error(self, message: str) -> NoReturn:
        sys.stderr.write(f"{self.format_usage()}{self.prog}: error: {message}\n")
        raise SystemExit(2)

    def _find(self, flag: str) -> _Option:
        """An option by its flag, or by an unambiguous prefix of a long flag (as argparse)."""
        exact = [o for o in self._options if flag in o.flags]
        if not exact and flag.startswith("--"):
            exact = [o for o in self._options if any(f.startswith(flag) and f.startswith("--")
                                                      for f in o.flags)]
        if len(exact) != 1:
            self.error(f"ambiguous option: {flag}" if exact else f"unrecognized arguments: {flag}")
        return exact[0]

    def _convert(self, option: _Option, text: str) -> object:
        value: object = text
        if option.type is not None:
            try:
                value = option.type(text)
            except (ValueError, TypeError) as exc:
                kind = getattr(option.type, "__name__", "")
                message = (str(exc) if isinstance(exc, ArgumentTypeError)
                           else f"invalid {kind} value: {text!r}")
                self.error(f"argument {'/'.join(option.flags)}: {message}")
        if option.choices is not None and value not in option.choices:
            choices = ", ".join(repr(c) if isinstance(c, str) else str(c) for c in option.choices)
            self.error(f"argument {'/'.join(option.flags)}: invalid choice: {text!r}"
                       f" (choose from {choices})")
        return value

    def parse_args(self, argv: Sequence[str]) -> Namespace:
        values: dict[str, object] = {o.dest: o.default for o in self._options}
        values.update(self._defaults)
        seen: set[str] = set()
        positionals: list[str] = []
        args = list(argv)
        only_positional = False
        while args:
            token = args.pop(0)
            if only_positional or token == "-" or not token.startswith("-"):
                positionals.append(token)
                continue
            if token == "--":
                only_positional = True
                continue
            if token.startswith("--"):
                flag, has_value, attached = token.partition("=")
                option = self._find(flag)
                value: str | None = attached if has_value else None
            else:
                option = self._find(token[:2])
                value = token[2:] or None
                if value is not None and not option.takes_value:
                    args.insert(0, "-" + value)  # -qf: more single-letter flags
                    value = None
            if option.action == "help":
                self.print_help()
                raise SystemExit(0)
            if option.action == "version":
                sys.stdout.write(f"{option.default}\n")
                raise SystemExit(0)
            seen.add(option.dest)
            if not option.takes_value:
                if value is not None:
                    self.error(f"argument {'/'.join(option.flags)}: ignored explicit argument"
                               f" {value!r}")
                values[option.dest] = True
                continue
            if value is None:
                if not args:
                    self.error(f"argument {'/'.join(option.flags)}: expected one argument")
                value = args.pop(0)
            converted = self._convert(option, value)
            if option.action == "append":
                earlier = values[option.dest]
                values[option.dest] = [*(earlier if isinstance(earlier, list) else []), converted]
            else:
                values[option.dest] = converted
        for option in self._options:
            if not option.positional:
                continue
            if positionals:
                values[option.dest] = self._convert(option, positionals.pop(0))
                seen.add(option.dest)
            elif option.nargs != "?":
                self.error(f"the following arguments are required: {option.label()}")
        if positionals:
            self.error(f"unrecognized arguments: {' '.join(positionals)}")
        missing = [o for o in self._options if o.required and o.dest not in seen]
        if missing:
            self.error("the following arguments are required: "
                       + ", ".join("/".join(o.flags) for o in missing))
        for group in self._groups:
            given = [o for o in group if o.dest in seen]
            if len(given) > 1:
                self.error(f"argument {'/'.join(given[1].flags)}: not allowed with argument"
                           f" {'/'.join(given[0].flags)}")
        return Namespace(**values)


class _Group:
    """add_mutually_exclusive_group(): options of which at most one may be given."""

    def __init__(self, parser: ArgumentParser) -> None:
        self._parser = parser
        self.options: list[_Option] = []

    def add_argument(self, *flags: str, **kwargs: Any) -> _Option:
        option = self._parser.add_argument(*flags, **kwargs)
        self.options.append(option)
        return option


class _Commands:
    """The top level: `korvix [--version] COMMAND ...`, each command its own parser."""

    def __init__(self, description: str, epilog: str) -> None:
        self.parser = ArgumentParser("korvix", description, epilog)
        self.parser.add_argument("--version", action="version", default=f"korvix {__version__}",
                                 help="print the version and exit")
        self.commands: dict[str, tuple[str, ArgumentParser]] = {}

    def add_parser(self, name: str, *, help: str, description: str, epilog: str,
                   **_: object) -> ArgumentParser:
        parser = ArgumentParser(f"korvix {name}", description, epilog)
        self.commands[name] = (help, parser)
        return parser

    def format_help(self) -> str:
        head = self.parser.format_help().replace("usage: korvix [-h] [--version]",
                                                 "usage: korvix [-h] [--version] COMMAND ...")
        body, sep, tail = head.partition("\nenvironment:")
        listing = "".join(f"  {name:<12}{summary}\n" for name, (summary, _) in self.commands.items())
        return f"{body}\ncommands:\n{listing}{sep}{tail}"

    def parse_args(self, argv: Sequence[str] | None = None) -> Namespace:
        args = list(sys.argv[1:] if argv is None else argv)
        usage = "usage: korvix [-h] [--version] COMMAND ...\n"
        if not args or args[0] in ("-h", "--help"):
            if not args:
                sys.stderr.write(usage + "korvix: error: the following arguments are required:"
                                 " COMMAND\n")
                raise SystemExit(2)
            sys.stdout.write(self.format_help())
            raise SystemExit(0)
        if args[0].startswith("-"):
            self.parser.parse_args(args[:1])  # --version, or the error for anything else
        if args[0] not in self.commands:
            sys.stderr.write(f"{usage}korvix: error: argument COMMAND: invalid choice:"
                             f" {args[0]!r} (choose from {', '.join(self.commands)})\n")
            raise SystemExit(2)
        return self.commands[args[0]][1].parse_args(args[1:])


def _columns(stream: TextIO) -> int:
    """The width of the terminal `stream` is on, else 80."""
    try:
        columns = os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError):  # not a terminal, or no descriptor
        return 80
    return columns or 80


# --- public key text ------------------------------------------------------------------------

def _level_name(level: SecurityLevel) -> str:
    return f"ML_KEM_{int(level)}"


def public_key_text(public_key: bytes, level: SecurityLevel, form: str = "armour") -> str:
    """The public key as text: the core's armour, its JSON document, URL-safe Base64, or SPKI PEM."""
    if form == "json":
        return ('{"algorithm":"ML-KEM","level":"%s","public_key":"%s"}\n'
                % (_level_name(level), core.serialize_public_key(public_key)))
    if form == "url":
        return core.serialize_public_key(public_key) + "\n"
    if form == "spki":
        return keys.public_key_to_spki_pem(public_key)
    from ._der import b64_lines  # Base64 without importing base64 (and re)

    lines = b64_lines(public_key)
    return "\n".join([_PUBLIC_BEGIN, *lines, _PUBLIC_END]) + "\n"


_RECIPIENTS_ACCEPTED = ("recipients are korvix public keys (the text, or a file holding it) and"
                        " age recipients (age1…, age1pq1…)")
_SSH = ("ssh-", "ecdsa-sha2-", "sk-ssh-", "sk-ecdsa-")  # how OpenSSH public keys begin


def refuse_ssh_keys(text: str | bytes, where: str) -> None:
    """Refuse text that holds an OpenSSH public key, naming `where` (a file, with the line, or
    "the recipient" for -r text): it would otherwise read as a malformed key of another kind."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip().startswith(_SSH):
            at = where if where == "the recipient" else f"{where}, line {number}"
            raise CliError(f"{at}: SSH keys (ssh-ed25519, ssh-rsa) are not supported as"
                           f" recipients; {_RECIPIENTS_ACCEPTED}")


def parse_recipient(value: str) -> tuple[bytes, SecurityLevel]:
    """The one public key `value` holds: its text (armour, JSON, URL-safe Base64, SPKI PEM) or
    a file holding it (read once: it may be a pipe)."""
    from . import _public_keys

    source = value if os.path.exists(value) else "the recipient"
    given: str | bytes = value
    if source == value and not os.path.isdir(value):
        given = _read_key_file(value, "the recipient")
    refuse_ssh_keys(given, source)
    try:
        level, public_key = _public_keys.read_public_key(given)
    except _public_keys.SeveralKeysError as exc:
        raise CliError(f"{source} holds {exc.count} public keys: a korvix file has one"
                       " recipient; for several, encrypt to age recipients (-r age1pq1…, -R)") from None
    except OSError as exc:
        raise CliError(f"cannot read the recipient {exc.filename or value}: {exc.strerror}") from None
    except KorvixError as exc:
        where = "the recipient" if source != value else f"{value} as a recipient"
        raise CliError(f"cannot use {where}: {exc} ({_RECIPIENTS_ACCEPTED})") from None
    return public_key, level


# --- passphrases and identities -------------------------------------------------------------

def _ask(prompt: str, env: str, option: str) -> str:
    """A passphrase typed on the terminal; never read from a redirected stdin."""
    import getpass
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", getpass.GetPassWarning)
        try:
            return getpass.getpass(prompt)
        except getpass.GetPassWarning:
            raise CliError(f"no terminal to ask for a passphrase on; set {env} or give {option}"
                           ) from None


def _warn(message: str) -> None:
    sys.stderr.write(f"korvix: warning: {message}\n")


def _read_line(fd: int, source: str) -> bytes:
    """The first line of fd without its line ending, read a byte at a time so that the next
    line (a second passphrase on the same descriptor) is left for the next reader."""
    line = b""
    while len(line) <= _MAX_PASSPHRASE:
        try:
            byte = os.read(fd, 1)
        except OSError as exc:
            raise CliError(f"cannot read the passphrase from {source}: {exc.strerror}") from None
        if byte in (b"", b"\n"):
            return line.removesuffix(b"\r")
        line += byte
    raise CliError(f"the passphrase in {source} is longer than {_MAX_PASSPHRASE} bytes")


def _text_or_bytes(value: bytes) -> str | bytes:
    """UTF-8 as text, so that it is normalised as a typed passphrase is; other bytes as
    they are (keys takes both)."""
    try:
        return value.decode("utf-8")
    except UnicodeDecodeError:
        return value


def _supplied(args: Namespace | None, prefix: str, env: str
              ) -> tuple[str | bytes, str] | None:
    """The passphrase that --{prefix}passphrase-file/-fd or the variable env supplies, and
    where it came from; None when the terminal must be asked."""
    path = getattr(args, f"{prefix}passphrase_file", None)
    fd = getattr(args, f"{prefix}passphrase_fd", None)
    if path is not None:
        try:
            with open(path, "rb") as f:
                return _text_or_bytes(_read_line(f.fileno(), path)), path
        except OSError as exc:
            raise CliError(f"cannot read the passphrase from {path}: {exc.strerror}") from None
    if fd is not None:
        return _text_or_bytes(_read_line(fd, f"file descriptor {fd}")), f"file descriptor {fd}"
    environb = getattr(os, "environb", None)  # None on Windows, whose environment is text
    if environb is None:
        return (os.environ[env], env) if env in os.environ else None
    value = environb.get(os.fsencode(env))
    return None if value is None else (_text_or_bytes(value), env)


def _passphrase(prompt: str, args: Namespace | None = None, what: str | None = None
                ) -> str | bytes:
    """The passphrase of an existing key: from --passphrase-file/-fd, $KORVIX_PASSPHRASE or
    the terminal. When `what` is given (the file it opens), an empty one is refused with a
    line naming that file; without, the empty passphrase is returned to be judged."""
    supplied = _supplied(args, "", PASSPHRASE_ENV)
    passphrase: str | bytes
    if supplied is None:
        passphrase, source = _ask(prompt, PASSPHRASE_ENV, "--passphrase-file"), "the terminal"
    else:
        passphrase, source = supplied
    if what is not None and not passphrase:
        raise CliError(f"{what}: the passphrase from {source} is empty")
    return passphrase


def _new_passphrase(args: Namespace, prefix: str = "", env: str = PASSPHRASE_ENV
                    ) -> str | bytes:
    """A new passphrase, from --{prefix}passphrase-file/-fd, the variable env or asked twice
    on the terminal; refused when empty, or shorter than MIN_PASSPHRASE characters unless
    --allow-weak-passphrase."""
    supplied = _supplied(args, prefix, env)
    if supplied is None:
        source = "the terminal"
        option = f"--{prefix.replace('_', '-')}passphrase-file"
        passphrase: str | bytes = _ask("New passphrase: ", env, option)
        if _ask("Repeat the passphrase: ", env, option) != passphrase:
            raise CliError("the passphrases differ")
    else:
        passphrase, source = supplied
    if not passphrase:
        raise CliError(f"the new passphrase from {source} is empty")
    if len(passphrase) < MIN_PASSPHRASE and not args.allow_weak_passphrase:
        raise CliError(f"the new passphrase from {source} is shorter than {MIN_PASSPHRASE}"
                       " characters; choose a longer one (or give --allow-weak-passphrase)")
    return passphrase


def _cost(args: Namespace) -> keys.ScryptCost | None:
    """The scrypt cost that --cost chose (n = 2^COST, r = 8, p = 1), or None for the default."""
    return None if args.cost is None else keys.ScryptCost(n=1 << args.cost, r=8, p=1)


def _passphrase_required(args: Namespace | None) -> bool:
    return bool(getattr(args, "require_passphrase", False)) or \
        os.environ.get(REQUIRE_PASSPHRASE_ENV, "") not in ("", "0")


def _read_key_file(path: str, what: str = "the identity") -> bytes:
    """The whole of a key file; refused when larger than MAX_KEY_FILE (a key further on must
    never be dropped without a word)."""
    try:
        with open(path, "rb") as f:
            if what == "the identity":
                _warn_if_exposed(path, os.fstat(f.fileno()))
            data = f.read(MAX_KEY_FILE + 1)
    except OSError as exc:
        raise CliError(f"cannot read {what} {path}: {exc.strerror}") from None
    _refuse_large(path, data)
    return data


def _refuse_large(source: str, data: bytes) -> None:
    if len(data) > MAX_KEY_FILE:
        raise CliError(f"{source} is larger than {MAX_KEY_FILE >> 20} MiB: too large for a key"
                       " file")


def _warn_if_exposed(path: str, st: os.stat_result) -> None:
    """Warn, as ssh does, about a secret key file that others may read or change."""
    if os.name != "posix":
        return
    if st.st_mode & 0o077:
        _warn(f"{path} is open to group or others (mode {st.st_mode & 0o7777:04o});"
              f" chmod 600 {path}")
    if st.st_uid not in (os.getuid(), 0):
        _warn(f"{path} belongs to another user (uid {st.st_uid})")


def _not_an_identity(text: bytes) -> str | None:
    """What a file that is no identity holds instead, when it is a known kind of key."""
    from . import _public_keys

    if b"AGE-SECRET-KEY-" in text:
        return "is an age identity: it opens age files, not korvix files"  # AGE HOOK
    if b"OPENSSH PRIVATE KEY" in text:
        return "is an OpenSSH private key; korvix identities hold ML-KEM keys"
    try:
        _public_keys.public_key_from_data(text)
    except (KorvixError, ValueError):
        return None
    return "holds a public key; decrypting needs the identity (the secret key) it belongs to"


def load_identity(path: str, args: Namespace | None = None, text: bytes | None = None
                  ) -> keys.Identity:
    """The identity stored at `path` (whose content is `text` when read already), asking for
    its passphrase when it is protected; the passphrase options and --require-passphrase of
    args apply."""
    if text is None:
        text = _read_key_file(path)
    try:
        passphrase = None
        if keys.identity_is_protected(text):
            v1 = not text.lstrip().startswith(b"-----BEGIN KORVIX IDENTITY-----")  # KXPK blob
            convert = f"make it an identity file with 'korvix passphrase {path}'"
            if v1:
                _warn(f"{path} is a v1 wrapped key, whose password has no work factor; {convert}")
            passphrase = _passphrase(f"Passphrase for {path}: ", args)
            if v1 and not passphrase:
                raise CliError(f"{path}: the empty password does not protect a v1 wrapped key;"
                               f" {convert}")
        elif _passphrase_required(args):
            raise CliError(f"{path} is not protected by a passphrase, and --require-passphrase"
                           f" (or {REQUIRE_PASSPHRASE_ENV}) asks for one")
        return keys.load_identity(text, passphrase)
    except keys.PassphraseError as exc:
        raise CliError(f"{path}: {exc}") from None
    except KorvixError as exc:
        problem = _not_an_identity(text)
        raise CliError(f"{path} {problem}" if problem else
                       f"{path} is not a usable identity: {exc}") from None


# --- input and output -----------------------------------------------------------------------

class _TerminalInput:
    """Stdin on a terminal: one read per call, and the first end of input (one Ctrl-D at the
    start of a line) is final; a buffered reader would ask for more after it."""

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._ended = False

    def read(self, size: int = -1) -> bytes:
        if self._ended:
            return b""
        data = os.read(self._fd, size if size > 0 else 1 << 16)
        self._ended = not data
        return data


class _Prefixed:
    """A source that hands out `head` (bytes already read from `src`) before the rest of `src`."""

    def __init__(self, head: bytes, src: BinaryIO | _TerminalInput) -> None:
        self._head = head
        self._src = src

    def read(self, size: int = -1) -> bytes:
        if not self._head:
            return self._src.read(size)
        if size < 0:
            head, self._head = self._head, b""
            return head + self._src.read()
        head, self._head = self._head[:size], self._head[size:]
        return head


class _Input:
    """The input file, or stdin for None and "-"; `stat` is the file's status (for the
    same-file check and the progress bar's total)."""

    def __init__(self, path: str | None) -> None:
        self.name = path if path not in (None, "-") else "stdin"
        self.file: BinaryIO | _TerminalInput | _Prefixed
        self._opened: BinaryIO | None = None
        self._head: bytes | None = None
        if self.name == "stdin":
            self._fd = sys.stdin.fileno()
            self.file = _TerminalInput(self._fd) if os.isatty(self._fd) else sys.stdin.buffer
        else:
            try:
                self.file = self._opened = open(self.name, "rb")
            except OSError as exc:
                raise CliError(f"cannot read {self.name}: {exc.strerror}") from None
            self._fd = self._opened.fileno()
        self.stat = os.fstat(self._fd)

    def head(self) -> bytes:
        """The input's first bytes, left to be read again: enough to tell a korvix file from
        an age file, armoured or not (whitespace may come before armour). A regular file is
        peeked at with pread; a pipe, FIFO or socket is read once (it cannot be opened or
        read again), and what was read is handed out first by ``file`` afterwards. Nothing
        is read from a terminal."""
        if self._head is not None:
            return self._head
        data = b""
        if not isinstance(self.file, (_TerminalInput, _Prefixed)):  # (_Prefixed: read already)
            regular = stat.S_ISREG(self.stat.st_mode)
            start = os.lseek(self._fd, 0, os.SEEK_CUR) if regular else 0
            read = getattr(self.file, "read1", self.file.read)  # no waiting for a full block
            while len(data.lstrip(_WHITESPACE)) < _SNIFF and len(data) < _SNIFF_LIMIT:
                want = _SNIFF if len(data) < _SNIFF else 1 << 12
                more = os.pread(self._fd, want, start + len(data)) if regular else read(want)
                if not more:
                    break
                data += more
            if not regular and data:
                self.file = _Prefixed(data, self.file)
        self._head = data
        return data

    def size(self) -> int | None:
        """The bytes left to read when the input is a regular file, else None."""
        if not stat.S_ISREG(self.stat.st_mode):
            return None
        try:
            return max(self.stat.st_size - os.lseek(self._fd, 0, os.SEEK_CUR), 0)
        except OSError:
            return None

    def close(self) -> None:
        if self._opened is not None:
            self._opened.close()


def _refuse_same_file(path: str, st: os.stat_result, keep: list[tuple[str, os.stat_result]],
                      force: bool, fate: str) -> None:
    """Refuse, unless forced, an output that is one of the files in `keep` (same device and
    inode, whatever its name)."""
    for name, other in keep:
        if (st.st_dev, st.st_ino) == (other.st_dev, other.st_ino) and not force:
            raise CliError(f"{path} is the same file as {name}; it would be {fate}"
                           " (--force to do so)")


class _Output:
    """Where -o sends the result, chosen so that nothing but a regular file is ever replaced.

    - stdout for None and "-" (encrypted data never to a terminal);
    - a FIFO, character or block device, or socket: written to directly, as it comes;
    - a regular file, a new name, or either behind a symlink (resolved: the link stays and
      its target is written): a temporary file beside the target, linked or renamed onto it
      by ``commit()`` once everything verified, removed by ``discard()``. On Linux the
      temporary file is anonymous (O_TMPFILE) until then, so even SIGKILL leaves nothing;
      elsewhere it is a hidden ``.korvix-*.part`` that SIGINT, SIGTERM and SIGHUP remove.

    Refused unless `force`: an output that is one of `keep` (the input, an identity or a
    recipient file: (name, status) pairs), compared by device and inode.
    """

    def __init__(self, path: str | None, what: str, keep: list[tuple[str, os.stat_result]],
                 force: bool) -> None:
        self.file: BinaryIO
        self._target: str | None = None
        self._temporary: str | None = None
        self._anonymous = False
        self._owned = False  # a file we opened (not stdout): closed by commit() and discard()
        self._socket: socket.socket | None = None
        if path is None or path == "-":
            if what == "encrypted data" and sys.stdout.isatty():
                raise CliError("refusing to write encrypted data to a terminal; use -o FILE or"
                               " redirect")
            try:
                out: os.stat_result | None = os.fstat(sys.stdout.fileno())
            except (OSError, ValueError):  # no descriptor (stdout replaced in-process)
                out = None
            if out is not None and stat.S_ISREG(out.st_mode):  # `>> FILE`: not emptied
                _refuse_same_file("stdout", out, keep, force, "written to")
            self.file = sys.stdout.buffer
            return
        _refuse_folder_name(path)
        try:
            st: os.stat_result | None = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise CliError(f"cannot write {path}: {exc.strerror}") from None
        if st is not None:
            _refuse_same_file(path, st, keep, force, "replaced")
            if stat.S_ISDIR(st.st_mode):
                raise CliError(f"cannot write {path}: it is a directory")
            if not stat.S_ISREG(st.st_mode):
                self._open_special(path, st.st_mode)
                return
            secret = None if force else _secret_key_in(path)
            if secret is not None:
                raise CliError(f"{path} {secret}; it would be replaced (--force to do so)")
        self._target = os.path.realpath(path)
        self._open_temporary(path, os.path.dirname(self._target))

    def _open_special(self, path: str, mode: int) -> None:
        """A FIFO, device or socket: opened as it is, never created, truncated or replaced."""
        try:
            if stat.S_ISSOCK(mode):  # connect to it
                import socket

                self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._socket.connect(path)
                self.file = self._socket.makefile("wb")
                self._owned = True
                return
            fd = os.open(path, os.O_WRONLY | getattr(os, "O_NOCTTY", 0)
                         | getattr(os, "O_CLOEXEC", 0))
        except OSError as exc:
            self.discard()
            raise CliError(f"cannot write {path}: {exc.strerror}") from None
        self.file = open(fd, "wb")
        self._owned = True

    def _open_temporary(self, path: str, folder: str) -> None:
        flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
        tmpfile = getattr(os, "O_TMPFILE", 0)
        fd = -1
        if tmpfile and os.path.isdir("/proc/self/fd"):
            try:
                fd = os.open(folder, flags | tmpfile, 0o600)
                self._anonymous = True
            except OSError as exc:
                # no O_TMPFILE in this kernel (EISDIR, EINVAL) or file system (EOPNOTSUPP)
                if exc.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise CliError(f"cannot write {path}: {exc.strerror}") from None
        if fd < 0:
            try:
                fd, self._temporary = _create_hidden(folder, flags)
            except OSError as exc:
                raise CliError(f"cannot write {path}: {exc.strerror}") from None
        self.file = open(fd, "wb")
        self._owned = True

    def commit(self) -> None:
        """Flush, and put a temporary file in place of the target."""
        self.file.flush()
        if self._target is None:
            self.discard()  # closes what we opened; there is nothing to remove
            return
        if self._anonymous:  # give the anonymous file a name beside the target, then rename
            folder = os.path.dirname(self._target)
            at = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            try:
                for _ in range(8):
                    name = f".korvix-{os.urandom(6).hex()}.part"
                    try:  # a dir_fd makes this linkat(AT_SYMLINK_FOLLOW), not link()
                        os.link(f"/proc/self/fd/{self.file.fileno()}", name, dst_dir_fd=at,
                                follow_symlinks=True)
                    except FileExistsError:
                        continue
                    self._temporary = os.path.join(folder, name)
                    break
            finally:
                os.close(at)
        self.file.close()
        assert self._temporary is not None
        os.replace(self._temporary, self._target)
        self._temporary = None

    def discard(self) -> None:
        """Close, and remove the temporary file if there is one."""
        try:
            if self._owned:
                self._owned = False
                self.file.close()
            if self._socket is not None:
                self._socket.close()
        except OSError:
            pass
        finally:
            if self._temporary is not None:
                try:
                    os.unlink(self._temporary)
                except OSError:
                    pass
                self._temporary = None


def _refuse_folder_name(path: str) -> None:
    """Refuse an output name that ends in a separator: it names a directory, never a file
    (without this check, `-o name/` would create the file `name`)."""
    if path.endswith(("/", os.sep)):
        raise CliError(f"cannot write {path}: it is a directory name (ends with"
                       f" {path[-1]!r}); name a file")


_SECRET_MARKS = (
    (b"-----BEGIN KORVIX IDENTITY-----", "is a korvix identity file"),
    (b"AGE-SECRET-KEY-", "holds an age identity (AGE-SECRET-KEY-…)"),
    (b"PRIVATE KEY-----", "holds a private key (PEM)"),
)
_AGE_PASSPHRASE = b"age-encryption.org/v1\n-> scrypt "  # an age header with a passphrase stanza
_ARMOUR_BEGIN = b"-----BEGIN AGE ENCRYPTED FILE-----"
_SMALL_AGE = 8 << 10  # an age identity file encrypted to a passphrase is a few KiB at most


def _secret_key_in(path: str) -> str | None:
    """What secret key the existing file `path` holds, said as the rest of a sentence; None
    for anything else (and for a file too large to be a key file)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_KEY_FILE + 1)
    except OSError:
        return None  # the write that follows reports what is wrong
    if len(data) > MAX_KEY_FILE:
        return None
    if data[:4] == b"KXPK":
        return "is a korvix wrapped secret key"
    for mark, what in _SECRET_MARKS:
        if mark in data:
            return what
    if len(data) <= _SMALL_AGE:
        head = data.lstrip()
        if head.startswith(_ARMOUR_BEGIN):
            import binascii

            try:
                head = binascii.a2b_base64(b"".join(head.split(b"\n")[1:3]))
            except (binascii.Error, ValueError):
                return None
        if head.startswith(_AGE_PASSPHRASE):
            return "may be an age identity file encrypted to a passphrase (a small age file so"\
                " encrypted)"
    return None


def _create_hidden(folder: str, flags: int) -> tuple[int, str]:
    """A new 0600 file `.korvix-*.part` in folder (O_EXCL, retried on a name clash)."""
    for _ in range(8):
        name = os.path.join(folder, f".korvix-{os.urandom(6).hex()}.part")
        try:
            return os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary file name", folder)


# --- progress -------------------------------------------------------------------------------

def _amount(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024:
            return f"{n:.0f} B" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


def progress_line(label: str, done: int, total: int | None, elapsed: float, width: int) -> str:
    """One line of the progress bar, at most `width` characters: label, percentage, a bar,
    amounts, rate and time left. As the width shrinks the bar goes first, then the amounts,
    the label, the time left and the rate; the percentage stays."""
    rate = done / elapsed if elapsed > 0.05 and done else 0.0
    fields = {
        "label": label,
        "percent": f"{100 * done // total}%" if total else "",
        "amount": f"{_amount(done)}/{_amount(total)}" if total else _amount(done),
        "rate": f"{_amount(rate)}/s" if rate else "",
        "eta": f"ETA {_clock((total - done) / rate)}" if total and rate else "",
    }
    for dropped in ((), ("amount",), ("amount", "label"), ("amount", "label", "eta"),
                    ("amount", "label", "eta", "rate")):
        shown = [k for k, v in fields.items() if v and k not in dropped]
        used = sum(len(fields[k]) for k in shown) + len(shown) - 1
        if used <= width:
            break
    parts = [fields[k] for k in shown]
    room = width - used - 1
    if total and room >= 12:
        cells = min(room - 2, 40)
        filled = cells * done // total
        parts.insert(shown.index("percent") + 1, f"[{'#' * filled}{'.' * (cells - filled)}]")
    return " ".join(parts)[:width]


class ProgressBar:
    """A one-line bar on stderr, drawn once an input proves larger than PROGRESS_MIN.

    Drawn only where it can be read and cannot collide: stderr is a terminal, the process is
    not a background job of it, and no other process is drawing on the same terminal (each
    korvix process takes an exclusive lock on the terminal device while its bar is up, so in
    `korvix encrypt ... | korvix decrypt ...` only one bar appears). `forced` (--progress)
    draws whatever stderr is. The line always fits the terminal's width, read at each update.
    """

    def __init__(self, label: str, total: int | None = None, forced: bool = False) -> None:
        self._label = label
        self._total = total
        self._forced = forced
        self._state = 0  # 0 undecided, 1 drawing, -1 not drawing
        self._start = time.monotonic()
        self._last = 0.0
        self._drawn = 0
        self._done = 0
        self._seen_total: int | None = None
        self._lock: int | None = None

    def _claim_terminal(self) -> bool:
        """Whether this process may draw on stderr's terminal (see the class)."""
        fd = sys.stderr.fileno()
        try:
            if not os.isatty(fd):
                return False
            try:
                if os.tcgetpgrp(fd) != os.getpgrp():
                    return False  # a background job
            except (OSError, AttributeError):
                pass  # not our controlling terminal (or no job control): nothing to compare
            import fcntl

            self._lock = os.open(os.ttyname(fd), os.O_RDONLY | getattr(os, "O_NOCTTY", 0)
                                 | getattr(os, "O_CLOEXEC", 0))
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except (OSError, AttributeError, ImportError):  # no terminal locks on this system
            self._release()
            return False
        return True

    def _release(self) -> None:
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def __call__(self, done: int, total: int | None) -> None:
        total = self._total if self._total is not None else total
        if self._state == 0:
            if max(done, total or 0) < PROGRESS_MIN:
                return
            self._state = 1 if self._forced or self._claim_terminal() else -1
        if self._state < 0:
            return
        self._done, self._seen_total = done, total
        now = time.monotonic()
        if now - self._last < 0.2 and done != total:
            return
        self._draw(done, total, now)

    def _draw(self, done: int, total: int | None, now: float) -> None:
        self._last = now
        width = _columns(sys.stderr) - 1  # the last column would wrap on some terminals
        line = progress_line(self._label, done, total, now - self._start, width)
        pad = max(0, min(self._drawn, width) - len(line))
        sys.stderr.write("\r" + line + " " * pad)
        sys.stderr.flush()
        self._drawn = len(line)

    def finish(self) -> None:
        """Draw the bar full: the work succeeded. The last report may fall short of the input's
        size (an age reader counts the payload, not the header or the armour), or have come
        too soon after the one before to be drawn."""
        if self._state > 0:
            total = self._seen_total
            self._draw(max(self._done, total or 0), total, time.monotonic())

    def close(self) -> None:
        if self._state > 0:
            sys.stderr.write("\n")
            sys.stderr.flush()
        self._release()


# --- commands -------------------------------------------------------------------------------

def _secret_output(output: str | None) -> str | None:
    """The file a secret key goes to, or None for stdout: without -o, only when stdout is
    not a terminal; with -o -, always."""
    if output is not None and output != "-":
        return output
    if output is None and sys.stdout.isatty():
        raise CliError("refusing to print a secret key to the terminal;"
                       " use -o FILE (or -o - to insist)")
    return None


class _new_file:
    """Refuse an existing `path` at once (before any passphrase is asked), and report a
    failure of the write in the block as one line."""

    def __init__(self, path: str, command: str) -> None:
        self._exists = CliError(f"{path} already exists; {command} never overwrites a file")
        self._path = path
        _refuse_folder_name(path)
        if os.path.lexists(path):
            raise self._exists

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: object) -> None:
        if isinstance(exc, FileExistsError):
            raise self._exists from None
        if isinstance(exc, OSError):
            raise CliError(f"cannot write {self._path}: {exc.strerror}") from None


def _store_identity(identity: keys.Identity, output: str | None, args: Namespace,
                    command: str) -> None:
    """Write an identity to `output` (mode 0600, never over a file) and its public key to
    stdout; or, for None, the identity to stdout and its public key to stderr. It is
    protected when --passphrase (or a passphrase file or descriptor) is given."""
    protect = args.passphrase or args.passphrase_file is not None or args.passphrase_fd is not None
    if args.cost is not None and not protect:
        raise CliError("--cost applies only with --passphrase")
    cost = _cost(args) if protect else None
    public = public_key_text(identity.public_key, identity.level)
    if output is None:
        passphrase = _new_passphrase(args) if protect else None
        sys.stdout.write(keys.dump_identity(identity, passphrase, cost=cost))
        sys.stderr.write("Public key:\n" + public)
        return
    with _new_file(output, command):
        passphrase = _new_passphrase(args) if protect else None
        keys.write_identity(output, identity, passphrase, cost=cost)
    sys.stdout.write(public)


def cmd_keygen(args: Namespace) -> None:
    if _age_cli.keygen(args):  # AGE HOOK
        return
    output = _secret_output(args.output)
    _store_identity(keys.generate_identity(_LEVELS[args.level]), output, args, "keygen")


def cmd_import(args: Namespace) -> None:
    output = _secret_output(args.output)
    if args.key == "-":
        source, data = "stdin", sys.stdin.buffer.read(MAX_KEY_FILE + 1)
        _refuse_large(source, data)
    else:
        source, data = args.key, _read_key_file(args.key, "the key")
    if data.lstrip().startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----"):
        raise CliError(f"{source} is an encrypted PKCS#8 key; decrypt it first"
                       " (openssl pkey -in KEY -out PLAIN)")
    try:
        identity = keys.identity_from_pkcs8(data)
    except KorvixError as exc:
        raise CliError(f"{source} is not an ML-KEM PKCS#8 private key: {exc}") from None
    _store_identity(identity, output, args, "import")


def cmd_export(args: Namespace) -> None:
    if args.format == "spki":
        output = None if args.output in (None, "-") else args.output
    else:
        output = _secret_output(args.output)
    with _new_file(output, "export") if output is not None else _Nothing():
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


class _Nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def cmd_pubkey(args: Namespace) -> None:
    text = _read_key_file(args.identity)  # once: it may be a pipe
    if _age_cli.pubkey(args, text):  # AGE HOOK
        return
    identity = load_identity(args.identity, args, text)
    form = "json" if args.json else args.format
    sys.stdout.write(public_key_text(identity.public_key, identity.level, form))


def _files_to_keep(inp: _Input, identities: Sequence[str] = (),
                   recipients: Sequence[str] = ()) -> list[tuple[str, os.stat_result]]:
    """The files -o must not replace: the input, identity files, recipient files."""
    keep = [(f"the input {inp.name}", inp.stat)]
    for what, paths in (("the identity", identities), ("the recipient file", recipients)):
        for path in paths:
            try:
                keep.append((f"{what} {path}", os.stat(path)))
            except (OSError, ValueError):
                continue
    return keep


def _passphrase_sources(args: Namespace) -> list[tuple[str, os.stat_result]]:
    """The passphrase's file or descriptor, which -o must not replace either."""
    sources: list[tuple[str, os.stat_result]] = []
    path, fd = getattr(args, "passphrase_file", None), getattr(args, "passphrase_fd", None)
    try:
        if path is not None:
            sources.append((f"the passphrase file {path}", os.stat(path)))
        if fd is not None:
            sources.append((f"the passphrase's file descriptor {fd}", os.fstat(fd)))
    except (OSError, ValueError):
        pass  # read (and reported) by the command; nothing there to keep
    return sources


def _progress(args: Namespace, label: str, inp: _Input) -> ProgressBar | None:
    if args.quiet and not args.progress:
        return None
    return ProgressBar(label, inp.size(), forced=args.progress)


def _transfer(args: Namespace, label: str, keep_recipients: Sequence[str],
              work: Callable[[_Input, BinaryIO, ProgressBar | None], None],
              inp: _Input | None = None) -> None:
    """Open the input (unless given, open already) and -o, run `work`, and keep the output
    only when it succeeded."""
    inp = _Input(args.input) if inp is None else inp
    try:
        keep = _files_to_keep(inp, getattr(args, "identity", None) or (), keep_recipients)
        keep += _passphrase_sources(args)
        bar = _progress(args, label, inp)
        out = _Output(args.output, "encrypted data" if label == "encrypting" else "plaintext",
                      keep, args.force)
        try:
            work(inp, out.file, bar)
            if bar is not None:
                bar.finish()
            out.commit()
        except BaseException:
            out.discard()
            raise
        finally:
            if bar is not None:
                bar.close()
    finally:
        inp.close()


def cmd_encrypt(args: Namespace) -> None:
    if _age_cli.encrypt(args):  # AGE HOOK: age files (also refuses a missing -r)
        return
    if len(args.recipient) > 1:
        raise CliError(f"{len(args.recipient)} recipients given: a korvix file has one recipient;"
                       " for several, encrypt to age recipients (korvix keygen --age)")
    public_key, level = parse_recipient(args.recipient[0])
    chunk_size = args.chunk_size or _DEFAULT_CHUNK_SIZE

    def work(inp: _Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        files.encrypt_file(inp.file, dst, public_key, level=level, chunk_size=chunk_size,
                           progress=bar)

    recipient_files = [r for r in args.recipient if os.path.isfile(r)]
    _transfer(args, "encrypting", recipient_files, work)


class _Replay:
    """A source that keeps what it hands out until ``settle()``, so that ``rewind()`` can hand
    it out again: the header and first frame are read once per identity tried. What is kept
    is bounded by one frame (16 MiB at most) and the header."""

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._kept: list[bytes] | None = []
        self._again = b""

    def read(self, size: int) -> bytes:
        if self._again:
            again, self._again = self._again[:size], self._again[size:]
            return again
        data = self._src.read(size)
        if not data:
            return b""
        if self._kept is not None:
            self._kept.append(data)
        return data

    def rewind(self) -> None:
        assert self._kept is not None
        self._again = b"".join(self._kept)

    def settle(self) -> None:
        self._kept = None


def _open_with(src: BinarySource, identities: list[keys.Identity],
               bar: ProgressBar | None) -> DecryptingReader:
    """A reader of `src` with whichever identity opens its first frame (the only way to tell:
    ML-KEM decapsulation never fails, a wrong key just yields a wrong frame key)."""
    replay = _Replay(src)
    refusals: list[KorvixError] = []
    for identity in identities:
        reader = None
        try:
            reader = files.DecryptingReader(replay, identity, progress=bar)
            reader.peek()  # the first frame, or the end marker of an empty file
        except (core.DecryptionError, files.LevelMismatchError) as exc:
            if reader is not None:
                reader.abort()
            refusals.append(exc)
            replay.rewind()
            continue
        replay.settle()
        return reader
    if len(identities) == 1:
        raise refusals[0]
    if all(isinstance(e, files.LevelMismatchError) for e in refusals):
        raise CliError(f"none of the {len(identities)} identities has this file's level"
                       f" ({refusals[-1]})")
    raise CliError(f"decryption failed: none of the {len(identities)} identities opens this"
                   " file (wrong identities, or the data was altered)")


def _names(paths: Sequence[str]) -> str:
    return ", ".join(paths[:-1]) + " and " + paths[-1] if len(paths) > 1 else paths[0]


def cmd_decrypt(args: Namespace) -> None:
    inp = _Input(args.input)  # a missing input is the first thing to report
    try:
        head = inp.head()
        # every -i read once (it may be a pipe), then sorted by the format it opens
        given = [(path, _read_key_file(path)) for path in args.identity or ()]
        if not head.startswith(_KORVIX_MAGIC) and _age_cli.looks_like_age(head):
            _age_cli.decrypt(args, inp, given)  # AGE HOOK
        else:
            _decrypt_korvix(args, inp, given)
    finally:
        inp.close()


def _decrypt_korvix(args: Namespace, inp: _Input, given: list[tuple[str, bytes]]) -> None:
    if not given:
        raise CliError(f"decrypting a korvix file ({inp.name}) needs -i IDENTITY")
    fitting = [(path, text) for path, text in given if not _age_cli.is_age_identity(text)]
    if not fitting:  # AGE HOOK
        if len(given) == 1:
            path, text = given[0]
            raise CliError(f"{path} " + (_not_an_identity(text) or "is an encrypted age identity"
                                         " file: it opens age files, not korvix files"))
        raise CliError(f"{inp.name} is a korvix file, and {_names([p for p, _ in given])} are age"
                       " identities: they open age files, not korvix files")
    identities = [load_identity(path, args, text) for path, text in fitting]

    def work(inp: _Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        reader = _open_with(inp.file, identities, bar)
        with reader:
            while chunk := reader.read1():  # one whole verified chunk per call
                dst.write(chunk)

    _transfer(args, "decrypting", (), work, inp)


def cmd_passphrase(args: Namespace) -> None:
    text = _read_key_file(args.identity)
    try:
        protected = keys.identity_is_protected(text)
    except KorvixError as exc:
        raise CliError(f"{args.identity} is not a usable identity: {exc}") from None
    if args.remove and args.cost is not None:
        raise CliError("--cost applies only to a new passphrase, not with --remove")
    old = _passphrase(f"Current passphrase for {args.identity}: ", args) if protected else None
    new = None if args.remove else _new_passphrase(args, "new_", NEW_PASSPHRASE_ENV)
    try:
        keys.change_passphrase(args.identity, old, new, cost=_cost(args))
    except KorvixError as exc:
        raise CliError(f"{args.identity}: {exc}") from None


# --- the commands' arguments ----------------------------------------------------------------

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


def _command(add_parser: Callable[..., ArgumentParser], name: str,
             summary: str, examples: str, run: Callable[[Namespace], None],
             ) -> ArgumentParser:
    p = add_parser(name, help=summary, description=summary,
                   epilog="examples:\n" + examples + "\n" + _ENVIRONMENT_HELP)
    p.set_defaults(run=run)
    return p


def _identity_output_options(p: ArgumentParser, metavar: str) -> None:
    """The options of the commands that make an identity (keygen, import)."""
    p.add_argument("-o", "--output", metavar=metavar,
                   help="identity file to create (mode 0600, never overwritten); '-' for"
                        " stdout. Without -o the identity goes to stdout unless it is a terminal")
    p.add_argument("--passphrase", action="store_true",
                   help=f"protect the identity with a passphrase (asked twice, or ${PASSPHRASE_ENV})")
    _passphrase_source_options(p, "", "the new passphrase (implies --passphrase)")
    _new_passphrase_options(p)


def _passphrase_source_options(p: ArgumentParser, prefix: str, what: str) -> None:
    """--{prefix}passphrase-file and --{prefix}passphrase-fd: where scripts give a passphrase."""
    group = p.add_mutually_exclusive_group()
    group.add_argument(f"--{prefix}passphrase-file", metavar="FILE",
                       help=f"read {what} from the first line of FILE")
    group.add_argument(f"--{prefix}passphrase-fd", metavar="FD", type=int,
                       help=f"read {what} from the first line of file descriptor FD")


def _new_passphrase_options(p: ArgumentParser) -> None:
    p.add_argument("--cost", type=_cost_exponent, metavar="LOG2N",
                   help="scrypt cost of the new passphrase: N = 2^LOG2N (16 to 20), r = 8, p = 1"
                        f" (default {_DEFAULT_COST_LOG2}: 256 MiB per guess)")
    p.add_argument("--allow-weak-passphrase", action="store_true",
                   help=f"accept a new passphrase shorter than {MIN_PASSPHRASE} characters")


def _identity_input_options(p: ArgumentParser) -> None:
    """The options of the commands that read an identity (pubkey, decrypt, export)."""
    _passphrase_source_options(p, "", "the identity's passphrase")
    p.add_argument("--require-passphrase", action="store_true",
                   help="refuse an identity that no passphrase protects"
                        f" (also ${REQUIRE_PASSPHRASE_ENV}=1)")


def _cost_exponent(text: str) -> int:
    if text not in {str(k) for k in range(16, 21)}:
        raise ArgumentTypeError(f"the cost is log2 of scrypt's N, 16 to 20, not {text!r}")
    return int(text)


def _transfer_options(p: ArgumentParser, output_help: str) -> None:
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


def build_parser() -> _Commands:
    commands = _Commands("Post-quantum file encryption: age files (c2sp.org/age) and korvix files.",
                         _ENVIRONMENT_HELP)
    add = commands.add_parser

    p = _command(add, "keygen", "Make a new identity (korvix ML-KEM, or age with --age) and print its public key.",
                 "  korvix keygen -o ~/.korvix/key.txt\n"
                 "  korvix keygen --level 1024 --passphrase -o key.txt\n"
                 "  korvix keygen -o - > key.txt     (identity to stdout, public key to stderr)\n"
                 "  korvix keygen --age -o age-key.txt   (an age identity, post-quantum)",
                 cmd_keygen)
    _identity_output_options(p, "FILE")
    p.add_argument("--level", type=int, choices=sorted(_LEVELS), default=768,
                   help="ML-KEM parameter set (default 768)")
    _age_cli.add_keygen_options(p)  # AGE HOOK

    p = _command(add, "pubkey", "Print the public key of an identity.",
                 "  korvix pubkey key.txt > key.pub\n"
                 "  korvix pubkey --format spki key.txt\n"
                 "  korvix pubkey --json key.txt",
                 cmd_pubkey)
    p.add_argument("identity", metavar="IDENTITY", help="identity file")
    p.add_argument("--format", choices=["armour", "json", "url", "spki"], default="armour",
                   help="armour: the ML-KEM PUBLIC KEY armour (default); json: korvix JSON;"
                        " url: URL-safe Base64; spki: SubjectPublicKeyInfo PEM")
    p.add_argument("--json", action="store_true", help="same as --format json")
    _identity_input_options(p)
    _age_cli.add_pubkey_options(p)  # AGE HOOK

    p = _command(add, "encrypt", "Encrypt a file (or stdin) to a public key.",
                 "  korvix encrypt -r key.pub -o report.pdf.kvx report.pdf\n"
                 "  tar c docs | korvix encrypt -r \"$(cat key.pub)\" > docs.tar.kvx\n"
                 "  korvix encrypt -r age1pq1… -r age1pq1… -o notes.age notes.txt   (age)\n"
                 "  korvix encrypt -p -o notes.age notes.txt   (age, to a passphrase)\n"
                 "OUT is replaced only once complete; a FIFO or device is written to as it\n"
                 "is, and a symlink is followed (the link stays).",
                 cmd_encrypt)
    p.add_argument("-r", "--recipient", action="append", metavar="RECIPIENT",  # AGE HOOK
                   help="the public key (armour, JSON, URL-safe Base64 or SPKI PEM) or a file"
                        " holding it; one recipient per korvix file. Or an age recipient"
                        " (age1pq1…, age1…), repeatable")
    _age_cli.add_encrypt_options(p)  # AGE HOOK
    p.add_argument("--chunk-size", type=_chunk_size, metavar="SIZE",
                   help="plaintext bytes per frame, e.g. 16k or 1m (default 64k)")
    _transfer_options(p, "output file (written beside OUT, renamed when complete); default"
                         " stdout, which must not be a terminal")

    p = _command(add, "decrypt", "Decrypt a korvix or age file (or stdin) with an identity.",
                 "  korvix decrypt -i key.txt -o report.pdf report.pdf.kvx\n"
                 "  korvix decrypt -i key.txt < docs.tar.kvx | tar x\n"
                 "  korvix decrypt -i work.txt -i home.txt -o f f.kvx   (each tried in turn)\n"
                 "  korvix decrypt -i age-key.txt -o notes.txt notes.age   (age)\n"
                 "With -o, the output appears only once the whole file is verified. To stdout,\n"
                 "verified data is written as it comes: a non-zero exit status means it is\n"
                 "incomplete and must be discarded.",
                 cmd_decrypt)
    p.add_argument("-i", "--identity", action="append", metavar="IDENTITY",  # AGE HOOK
                   help="identity file; repeat to try several in turn. For an age file, age"
                        " identity files (maybe passphrase-encrypted), or none when the file"
                        " is encrypted to a passphrase")
    _identity_input_options(p)
    _transfer_options(p, "output file (default stdout)")

    p = _command(add, "passphrase", "Set, change or remove the passphrase of an identity file.",
                 "  korvix passphrase key.txt\n"
                 "  korvix passphrase --remove key.txt",
                 cmd_passphrase)
    p.add_argument("identity", metavar="IDENTITY", help="identity file (replaced atomically)")
    p.add_argument("--remove", action="store_true", help="store the identity unprotected")
    _passphrase_source_options(p, "", "the current passphrase")
    _passphrase_source_options(p, "new-", "the new passphrase")
    _new_passphrase_options(p)

    p = _command(add, "export", "Write an identity's key as PKCS#8 (or SPKI) PEM for other software.",
                 "  korvix export -o key.pem key.txt      (PKCS#8 as OpenSSL 3.5 and cryptography"
                 " read it)\n"
                 "  korvix export --format spki key.txt > key.spki.pem\n"
                 "  korvix export -o - key.txt | ssh host korvix import -o key.txt -\n"
                 "A PKCS#8 file is not encrypted: whoever reads it holds the key.",
                 cmd_export)
    p.add_argument("identity", metavar="IDENTITY", help="identity file")
    p.add_argument("--format", choices=["pkcs8", "pkcs8-expanded", "spki"], default="pkcs8",
                   help="pkcs8: the private key in the RFC 9935 seed form (default);"
                        " pkcs8-expanded: the expanded decapsulation key (for an identity"
                        " without a seed); spki: the public key")
    p.add_argument("-o", "--output", metavar="FILE",
                   help="file to create (mode 0600, never overwritten); '-' for stdout. Without"
                        " -o a private key goes to stdout unless it is a terminal")
    _identity_input_options(p)

    p = _command(add, "import", "Make an identity from an ML-KEM PKCS#8 private key (PEM or DER).",
                 "  korvix import -o key.txt key.pem\n"
                 "  korvix import --passphrase -o key.txt key.pem\n"
                 "  openssl genpkey -algorithm ML-KEM-768 | korvix import -o key.txt -   (OpenSSL 3.5+)",
                 cmd_import)
    p.add_argument("key", metavar="KEY", help="PKCS#8 private key file, or '-' for stdin")
    _identity_output_options(p, "IDENTITY")
    return commands


def _c_signal() -> ModuleType:
    """The C module under signal, which imports enum and so costs more than the rest of the
    start-up (typeshed has no stub for it: its attributes are Any)."""
    return __import__("_signal")


def _raise_signalled(signum: int, frame: object) -> None:
    raise _Signalled(signum)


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
    args = build_parser().parse_args(argv)
    previous = _catch_termination()
    try:
        args.run(args)
    except CliError as exc:
        message = str(exc)
    except KorvixError as exc:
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
    except _Signalled as exc:
        return 128 + exc.signum
    else:
        return 0
    finally:
        _restore_signals(previous)
    sys.stderr.write(f"korvix: error: {message}\n")
    return 1
