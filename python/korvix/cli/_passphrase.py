"""Passphrases: from --passphrase-file or --passphrase-fd, an environment variable, or asked
on the terminal (never read from a redirected stdin)."""

from __future__ import annotations

import os

from ._errors import CliError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .. import keys
    from ._parser import Namespace
else:
    from ._lazy import lazy

    keys = lazy("korvix.keys")

PASSPHRASE_ENV = "KORVIX_PASSPHRASE"
NEW_PASSPHRASE_ENV = "KORVIX_NEW_PASSPHRASE"
REQUIRE_PASSPHRASE_ENV = "KORVIX_REQUIRE_PASSPHRASE"
MIN_PASSPHRASE = 8  # characters of a new passphrase, unless --allow-weak-passphrase
_MAX_PASSPHRASE = 4096  # bytes of a line read from --passphrase-file or --passphrase-fd


def ask(prompt: str, env: str, option: str) -> str:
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


def read_line(fd: int, source: str) -> bytes:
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


def text_or_bytes(value: bytes) -> str | bytes:
    """UTF-8 as text, so that it is normalised as a typed passphrase is; other bytes as
    they are (keys takes both)."""
    try:
        return value.decode("utf-8")
    except UnicodeDecodeError:
        return value


def supplied_passphrase(args: Namespace | None, prefix: str, env: str
              ) -> tuple[str | bytes, str] | None:
    """The passphrase that --{prefix}passphrase-file/-fd or the variable env supplies, and
    where it came from; None when the terminal must be asked."""
    path = getattr(args, f"{prefix}passphrase_file", None)
    fd = getattr(args, f"{prefix}passphrase_fd", None)
    if path is not None:
        try:
            with open(path, "rb") as f:
                return text_or_bytes(read_line(f.fileno(), path)), path
        except OSError as exc:
            raise CliError(f"cannot read the passphrase from {path}: {exc.strerror}") from None
    if fd is not None:
        return text_or_bytes(read_line(fd, f"file descriptor {fd}")), f"file descriptor {fd}"
    environb = getattr(os, "environb", None)  # None on Windows, whose environment is text
    if environb is None:
        return (os.environ[env], env) if env in os.environ else None
    value = environb.get(os.fsencode(env))
    return None if value is None else (text_or_bytes(value), env)


def existing_passphrase(prompt: str, args: Namespace | None = None, what: str | None = None
                ) -> str | bytes:
    """The passphrase of an existing key: from --passphrase-file/-fd, $KORVIX_PASSPHRASE or
    the terminal. When `what` is given (the file it opens), an empty one is refused with a
    line naming that file; without, the empty passphrase is returned to be judged."""
    supplied = supplied_passphrase(args, "", PASSPHRASE_ENV)
    passphrase: str | bytes
    if supplied is None:
        passphrase, source = ask(prompt, PASSPHRASE_ENV, "--passphrase-file"), "the terminal"
    else:
        passphrase, source = supplied
    if what is not None and not passphrase:
        raise CliError(f"{what}: the passphrase from {source} is empty")
    return passphrase


def new_passphrase(args: Namespace, prefix: str = "", env: str = PASSPHRASE_ENV
                    ) -> str | bytes:
    """A new passphrase, from --{prefix}passphrase-file/-fd, the variable env or asked twice
    on the terminal; refused when empty, or shorter than MIN_PASSPHRASE characters unless
    --allow-weak-passphrase."""
    supplied = supplied_passphrase(args, prefix, env)
    if supplied is None:
        source = "the terminal"
        option = f"--{prefix.replace('_', '-')}passphrase-file"
        passphrase: str | bytes = ask("New passphrase: ", env, option)
        if ask("Repeat the passphrase: ", env, option) != passphrase:
            raise CliError("the passphrases differ")
    else:
        passphrase, source = supplied
    if not passphrase:
        raise CliError(f"the new passphrase from {source} is empty")
    if len(passphrase) < MIN_PASSPHRASE and not args.allow_weak_passphrase:
        raise CliError(f"the new passphrase from {source} is shorter than {MIN_PASSPHRASE}"
                       " characters; choose a longer one (or give --allow-weak-passphrase)")
    return passphrase


def scrypt_cost(args: Namespace) -> keys.ScryptCost | None:
    """The scrypt cost that --cost chose (n = 2^COST, r = 8, p = 1), or None for the default."""
    return None if args.cost is None else keys.ScryptCost(n=1 << args.cost, r=8, p=1)


def passphrase_required(args: Namespace | None) -> bool:
    return bool(getattr(args, "require_passphrase", False)) or \
        os.environ.get(REQUIRE_PASSPHRASE_ENV, "") not in ("", "0")
