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
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import getpass
import importlib
import os
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Generator, Sequence
from typing import BinaryIO, Final, Protocol

import _korvix_core as core
from _korvix_core import InvalidParameterError, KorvixError, SecurityLevel

from . import _private_files, files, keys
from ._levels import LEVELS

PASSPHRASE_ENV: Final = "KORVIX_PASSPHRASE"
NEW_PASSPHRASE_ENV: Final = "KORVIX_NEW_PASSPHRASE"
REQUIRE_PASSPHRASE_ENV: Final = "KORVIX_REQUIRE_PASSPHRASE"
MIN_PASSPHRASE: Final = 8  # characters of a new passphrase, unless --allow-weak-passphrase
_MAX_PASSPHRASE: Final = 4096  # bytes of a line read from --passphrase-file or --passphrase-fd
PROGRESS_MIN: Final = 4 << 20  # inputs smaller than this finish before a bar is worth drawing
_MAX_KEY_TEXT: Final = 1 << 16
_LEVELS: Final = {int(p.level): p.level for p in LEVELS}  # --level 512 and so on
_PUBLIC_BEGIN: Final = "-----BEGIN ML-KEM PUBLIC KEY-----"
_PUBLIC_END: Final = "-----END ML-KEM PUBLIC KEY-----"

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
    body = base64.b64encode(public_key).decode("ascii")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "\n".join([_PUBLIC_BEGIN, *lines, _PUBLIC_END]) + "\n"


def _at_any_level(load: Callable[[SecurityLevel], bytes]) -> tuple[bytes, SecurityLevel]:
    """Decode a key whose level only its size tells: try each level in turn."""
    for level in _LEVELS.values():
        try:
            return load(level), level
        except InvalidParameterError:
            continue
    raise CliError("the public key's size matches no ML-KEM level")


def parse_recipient(value: str) -> tuple[bytes, SecurityLevel]:
    """A public key from its text (armour, JSON, URL-safe Base64, SPKI PEM) or a file holding one."""
    text, source = value, "the recipient"
    if os.path.isfile(value):
        with open(value, "rb") as f:
            text, source = f.read(_MAX_KEY_TEXT).decode("utf-8", "replace"), value
    text = text.strip()
    try:
        if "-----BEGIN KORVIX IDENTITY-----" in text or "PRIVATE KEY-----" in text:
            raise CliError("the recipient is a secret key; give its public key"
                           " (korvix pubkey IDENTITY)")
        if _PUBLIC_BEGIN in text:
            return _at_any_level(lambda level: core.load_public_key_pem(text, level))
        if "-----BEGIN PUBLIC KEY-----" in text:
            level, public_key = keys.public_key_from_spki(text)
            return public_key, level
        if text.startswith("{"):
            return core.load_public_key_json(text)
        if not text or any(c.isspace() for c in text):
            raise CliError(f"{value} holds no public key" if source == value else
                           f"{value!r} is neither a file nor a public key")
        return _at_any_level(lambda level: core.deserialize_public_key(text, level))
    except KorvixError as exc:
        raise CliError(f"cannot read a public key from {source}: {exc}") from None


# --- passphrases and identities -------------------------------------------------------------

def _ask(prompt: str, env: str, option: str) -> str:
    """A passphrase typed on the terminal; never read from a redirected stdin."""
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


def _supplied(args: argparse.Namespace | None, prefix: str, env: str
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


def _passphrase(prompt: str, args: argparse.Namespace | None = None) -> str | bytes:
    """The passphrase of an existing key: from --passphrase-file/-fd, $KORVIX_PASSPHRASE or
    the terminal."""
    supplied = _supplied(args, "", PASSPHRASE_ENV)
    if supplied is None:
        return _ask(prompt, PASSPHRASE_ENV, "--passphrase-file")
    return supplied[0]


def _new_passphrase(args: argparse.Namespace, prefix: str = "", env: str = PASSPHRASE_ENV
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


def _cost(args: argparse.Namespace) -> keys.ScryptCost | None:
    """The scrypt cost that --cost chose (n = 2^COST, r = 8, p = 1), or None for the default."""
    return None if args.cost is None else keys.ScryptCost(n=1 << args.cost, r=8, p=1)


def _passphrase_required(args: argparse.Namespace | None) -> bool:
    return bool(getattr(args, "require_passphrase", False)) or \
        os.environ.get(REQUIRE_PASSPHRASE_ENV, "") not in ("", "0")


def _read_key_file(path: str, what: str = "the identity") -> bytes:
    try:
        with open(path, "rb") as f:
            if what == "the identity":
                _warn_if_exposed(path, os.fstat(f.fileno()))
            return f.read(_MAX_KEY_TEXT + 1)
    except OSError as exc:
        raise CliError(f"cannot read {what} {path}: {exc.strerror}") from None


def _warn_if_exposed(path: str, st: os.stat_result) -> None:
    """Warn, as ssh does, about a secret key file that others may read or change."""
    if os.name != "posix":
        return
    if st.st_mode & 0o077:
        _warn(f"{path} is open to group or others (mode {st.st_mode & 0o7777:04o});"
              f" chmod 600 {path}")
    if st.st_uid not in (os.getuid(), 0):
        _warn(f"{path} belongs to another user (uid {st.st_uid})")


def load_identity(path: str, args: argparse.Namespace | None = None) -> keys.Identity:
    """The identity stored at `path`, asking for its passphrase when it is protected; the
    passphrase options and --require-passphrase of args apply."""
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
        raise CliError(f"{path} is not a usable identity: {exc}") from None


# --- input, output, progress ----------------------------------------------------------------

@contextlib.contextmanager
def _input(path: str | None) -> Generator[BinaryIO, None, None]:
    if path is None or path == "-":
        yield sys.stdin.buffer
        return
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise CliError(f"cannot read {path}: {exc.strerror}") from None
    with f:
        yield f


@contextlib.contextmanager
def _output(path: str | None, what: str) -> Generator[BinaryIO, None, None]:
    """Stdout, or a temporary file beside `path` renamed onto it only once all went well."""
    if path is None or path == "-":
        if what == "encrypted data" and sys.stdout.isatty():
            raise CliError("refusing to write encrypted data to a terminal; use -o FILE or redirect")
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".korvix-", suffix=".part")
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


class _Bar(Protocol):
    """The part of a tqdm bar that ProgressBar uses."""

    def update(self, n: int, /) -> object: ...
    def close(self) -> object: ...


class ProgressBar:
    """A one-line bar on stderr, drawn once an input proves larger than PROGRESS_MIN.

    Uses tqdm when it is installed (the ``cli`` extra), else a built-in line.
    """

    def __init__(self, label: str) -> None:
        self._label = label
        self._shown = False
        self._last = 0.0
        self._tqdm: _Bar | None = None
        self._reported = 0

    def __call__(self, done: int, total: int | None) -> None:
        if not self._shown:
            if max(done, total or 0) < PROGRESS_MIN:
                return
            self._shown = True
            try:
                tqdm = importlib.import_module("tqdm")  # optional, and without type hints
            except ImportError:
                pass
            else:
                self._tqdm = tqdm.tqdm(total=total, desc=self._label, unit="B", unit_scale=True,
                                       unit_divisor=1024, file=sys.stderr, leave=False)
        if self._tqdm is not None:
            self._tqdm.update(done - self._reported)
            self._reported = done
            return
        now = time.monotonic()
        if now - self._last < 0.1 and done != total:
            return
        self._last = now
        mib = f"{done / (1 << 20):.1f}"
        if total:
            filled = 30 * done // total
            line = (f"{self._label} [{'#' * filled}{'.' * (30 - filled)}]"
                    f" {100 * done // total:3d}% {mib}/{total / (1 << 20):.1f} MiB")
        else:
            line = f"{self._label} {mib} MiB"
        sys.stderr.write("\r" + line)
        sys.stderr.flush()

    def close(self) -> None:
        if self._tqdm is not None:
            self._tqdm.close()
        elif self._shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


@contextlib.contextmanager
def _progress(label: str) -> Generator[ProgressBar | None, None, None]:
    if not sys.stderr.isatty():
        yield None
        return
    bar = ProgressBar(label)
    try:
        yield bar
    finally:
        bar.close()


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


@contextlib.contextmanager
def _new_file(path: str, command: str) -> Generator[None, None, None]:
    """Refuse an existing `path` at once (before any passphrase is asked), and report a
    failure of the write in the block as one line."""
    exists = CliError(f"{path} already exists; {command} never overwrites a file")
    if os.path.lexists(path):
        raise exists
    try:
        yield
    except FileExistsError:
        raise exists from None
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror}") from None


def _store_identity(identity: keys.Identity, output: str | None, args: argparse.Namespace,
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


def cmd_keygen(args: argparse.Namespace) -> None:
    output = _secret_output(args.output)
    _store_identity(keys.generate_identity(_LEVELS[args.level]), output, args, "keygen")


def cmd_import(args: argparse.Namespace) -> None:
    output = _secret_output(args.output)
    if args.key == "-":
        source, data = "stdin", sys.stdin.buffer.read(_MAX_KEY_TEXT + 1)
    else:
        source, data = args.key, _read_key_file(args.key, "the key")
    if len(data) > _MAX_KEY_TEXT:
        raise CliError(f"{source} is too large for a key")
    if data.lstrip().startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----"):
        raise CliError(f"{source} is an encrypted PKCS#8 key; decrypt it first"
                       " (openssl pkey -in KEY -out PLAIN)")
    try:
        identity = keys.identity_from_pkcs8(data)
    except KorvixError as exc:
        raise CliError(f"{source} is not an ML-KEM PKCS#8 private key: {exc}") from None
    _store_identity(identity, output, args, "import")


def cmd_export(args: argparse.Namespace) -> None:
    if args.format == "spki":
        output = None if args.output in (None, "-") else args.output
    else:
        output = _secret_output(args.output)
    with contextlib.nullcontext() if output is None else _new_file(output, "export"):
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


def cmd_pubkey(args: argparse.Namespace) -> None:
    identity = load_identity(args.identity, args)
    form = "json" if args.json else args.format
    sys.stdout.write(public_key_text(identity.public_key, identity.level, form))


def cmd_encrypt(args: argparse.Namespace) -> None:
    public_key, level = parse_recipient(args.recipient)
    with _input(args.input) as src, _output(args.output, "encrypted data") as dst, \
            _progress("encrypting") as bar:
        files.encrypt_file(src, dst, public_key, level=level, chunk_size=args.chunk_size,
                           progress=bar)


def cmd_decrypt(args: argparse.Namespace) -> None:
    identity = load_identity(args.identity, args)
    with _input(args.input) as src, _output(args.output, "plaintext") as dst, \
            _progress("decrypting") as bar:
        files.decrypt_file(src, dst, identity.secret_key, progress=bar)


def cmd_passphrase(args: argparse.Namespace) -> None:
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


# --- argument parsing -----------------------------------------------------------------------

def _chunk_size(text: str) -> int:
    units = {"k": 1 << 10, "m": 1 << 20}
    scale = units.get(text[-1:].lower(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}") from None
    if not 1 <= value <= files.MAX_CHUNK_SIZE:
        raise argparse.ArgumentTypeError("the chunk size must be 1 byte to 16M")
    return value


def _command(add_parser: Callable[..., argparse.ArgumentParser], name: str,
             summary: str, examples: str, run: Callable[[argparse.Namespace], None],
             ) -> argparse.ArgumentParser:
    p = add_parser(name, help=summary, description=summary,
                   epilog="examples:\n" + examples + "\n" + _ENVIRONMENT_HELP,
                   formatter_class=argparse.RawDescriptionHelpFormatter)
    p.set_defaults(run=run)
    return p


def _identity_output_options(p: argparse.ArgumentParser, metavar: str) -> None:
    """The options of the commands that make an identity (keygen, import)."""
    p.add_argument("-o", "--output", metavar=metavar,
                   help="identity file to create (mode 0600, never overwritten); '-' for"
                        " stdout. Without -o the identity goes to stdout unless it is a terminal")
    p.add_argument("--passphrase", action="store_true",
                   help=f"protect the identity with a passphrase (asked twice, or ${PASSPHRASE_ENV})")
    _passphrase_source_options(p, "", "the new passphrase (implies --passphrase)")
    _new_passphrase_options(p)


def _passphrase_source_options(p: argparse.ArgumentParser, prefix: str, what: str) -> None:
    """--{prefix}passphrase-file and --{prefix}passphrase-fd: where scripts give a passphrase."""
    group = p.add_mutually_exclusive_group()
    group.add_argument(f"--{prefix}passphrase-file", metavar="FILE",
                       help=f"read {what} from the first line of FILE")
    group.add_argument(f"--{prefix}passphrase-fd", metavar="FD", type=int,
                       help=f"read {what} from the first line of file descriptor FD")


def _new_passphrase_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--cost", type=_cost_exponent, metavar="LOG2N",
                   help="scrypt cost of the new passphrase: N = 2^LOG2N (16 to 20), r = 8, p = 1"
                        f" (default {keys.DEFAULT_COST.n.bit_length() - 1}: 256 MiB per guess)")
    p.add_argument("--allow-weak-passphrase", action="store_true",
                   help=f"accept a new passphrase shorter than {MIN_PASSPHRASE} characters")


def _identity_input_options(p: argparse.ArgumentParser) -> None:
    """The options of the commands that read an identity (pubkey, decrypt, export)."""
    _passphrase_source_options(p, "", "the identity's passphrase")
    p.add_argument("--require-passphrase", action="store_true",
                   help="refuse an identity that no passphrase protects"
                        f" (also ${REQUIRE_PASSPHRASE_ENV}=1)")


def _cost_exponent(text: str) -> int:
    if text not in {str(k) for k in range(16, 21)}:
        raise argparse.ArgumentTypeError(f"the cost is log2 of scrypt's N, 16 to 20, not {text!r}")
    return int(text)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="korvix", description="Post-quantum file encryption with ML-KEM (FIPS 203) and"
        " AES-256-GCM.", epilog=_ENVIRONMENT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add = parser.add_subparsers(title="commands", required=True, metavar="COMMAND").add_parser

    p = _command(add, "keygen", "Make a new identity (an ML-KEM key pair) and print its public key.",
                 "  korvix keygen -o ~/.korvix/key.txt\n"
                 "  korvix keygen --level 1024 --passphrase -o key.txt\n"
                 "  korvix keygen -o - > key.txt     (identity to stdout, public key to stderr)",
                 cmd_keygen)
    _identity_output_options(p, "FILE")
    p.add_argument("--level", type=int, choices=sorted(_LEVELS), default=768,
                   help="ML-KEM parameter set (default 768)")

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

    p = _command(add, "encrypt", "Encrypt a file (or stdin) to a public key.",
                 "  korvix encrypt -r key.pub -o report.pdf.kvx report.pdf\n"
                 "  tar c docs | korvix encrypt -r \"$(cat key.pub)\" > docs.tar.kvx",
                 cmd_encrypt)
    p.add_argument("-r", "--recipient", required=True, metavar="RECIPIENT",
                   help="the public key (armour, JSON, URL-safe Base64 or SPKI PEM) or a file"
                        " holding it")
    p.add_argument("-o", "--output", metavar="OUT",
                   help="output file (written beside OUT, renamed when complete); default stdout,"
                        " which must not be a terminal")
    p.add_argument("--chunk-size", type=_chunk_size, default=files.DEFAULT_CHUNK_SIZE,
                   metavar="SIZE", help="plaintext bytes per frame, e.g. 16k or 1m (default 64k)")
    p.add_argument("input", nargs="?", metavar="IN", help="input file (default stdin)")

    p = _command(add, "decrypt", "Decrypt a korvix file (or stdin) with an identity.",
                 "  korvix decrypt -i key.txt -o report.pdf report.pdf.kvx\n"
                 "  korvix decrypt -i key.txt < docs.tar.kvx | tar x\n"
                 "With -o, the output appears only once the whole file is verified. To stdout,\n"
                 "verified data is written as it comes: a non-zero exit status means it is\n"
                 "incomplete and must be discarded.",
                 cmd_decrypt)
    p.add_argument("-i", "--identity", required=True, metavar="IDENTITY", help="identity file")
    p.add_argument("-o", "--output", metavar="OUT", help="output file (default stdout)")
    _identity_input_options(p)
    p.add_argument("input", nargs="?", metavar="IN", help="input file (default stdin)")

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
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except CliError as exc:
        message = str(exc)
    except KorvixError as exc:
        message = str(exc) or type(exc).__name__
        if isinstance(exc, core.DecryptionError):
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
    else:
        return 0
    sys.stderr.write(f"korvix: error: {message}\n")
    return 1
