"""age plugins (c2sp.org/age-plugin): recipients ``age1NAME1…`` and identities
``AGE-PLUGIN-NAME-1…`` served by an ``age-plugin-NAME`` program found on PATH.

The client side of the two v1 state machines: ``recipient-v1`` wraps a file key to every
recipient and identity of one plugin in one run of the program, ``identity-v1`` offers it
every stanza of a header with every identity of that plugin. Messages are age stanzas on the
program's standard input and output. The program is trusted no further than the format
allows: what it sends is parsed strictly and bounded in size, a wait for its next message
has a time limit, and it may not end a phase with an answer missing or malformed. A file key
it returns is only a candidate: the header MAC decides (see _stream), so nothing is decrypted
under a key a plugin made up.

Requests for the user (``msg``, ``confirm``, ``request-public``, ``request-secret``) go to a
PluginUI; without one, each is answered ``fail``, which a plugin may treat as fatal.
"""

# pyright: reportPrivateUsage=false

from __future__ import annotations

import os
import re
import time
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, ClassVar, Final, TypeVar, cast

from _korvix_core import KeySerializationError

from .. import _bech32
from ._errors import AgeError, KeyFormatError
from ._format import FILE_KEY_SIZE, Stanza, _arguments, _is_body_line, b64decode

if TYPE_CHECKING:
    import threading

DEFAULT_PLUGIN_TIMEOUT: Final = 300.0
"""Seconds to wait for a plugin's next message (a hardware key may wait for a touch)."""

_NAME: Final = re.compile(r"[A-Za-z0-9._+-]+")
_MAX_MESSAGE: Final = 1 << 20  # bytes of one message from a plugin
_MAX_STDERR: Final = 4096  # bytes of a plugin's standard error kept for an error message
_WRAP: Final = "recipient-v1"
_UNWRAP: Final = "identity-v1"


class PluginError(AgeError):
    """An age plugin is missing, failed, timed out, broke the protocol or reported an error."""


class PluginUI:
    """What a plugin may ask of the user. Each method gets the plugin's name and its text;
    this base class has no user to ask and answers every request with ``fail`` (None or
    False). Subclass it to show messages and prompt; the command line does so on the
    terminal."""

    def message(self, plugin: str, text: str) -> bool:
        """Show `text`; False when it cannot be shown."""
        return False

    def confirm(self, plugin: str, text: str, yes: str, no: str | None) -> bool | None:
        """Ask `text` with the choices `yes` and `no` (None: only `yes`); None when it cannot
        be asked."""
        return None

    def request_public(self, plugin: str, text: str) -> str | None:
        """A value the user types, shown as typed; None when it cannot be asked."""
        return None

    def request_secret(self, plugin: str, text: str) -> str | None:
        """A secret or PIN the user types, not shown; None when it cannot be asked."""
        return None


class _PluginKey:
    """The Bech32 text of a plugin's recipient or identity, the plugin it names, and how to
    run that plugin (the PluginUI for its requests, the time limit per message)."""

    __slots__ = ("_text", "_name", "_ui", "_timeout")
    _WHAT: ClassVar[str]
    _UPPER: ClassVar[bool]  # identities are written in upper case, recipients in lower
    _PREFIX: ClassVar[str]  # of the human-readable part, before the plugin's name
    _SUFFIX: ClassVar[str]  # of the human-readable part, after the plugin's name

    def __init__(self, text: str, *, ui: PluginUI | None = None,
                 timeout: float = DEFAULT_PLUGIN_TIMEOUT) -> None:
        what = f"age plugin {self._WHAT}"
        if not isinstance(cast(object, text), str):
            raise TypeError(f"an {what} is str, not {type(text).__name__}")
        text = text.strip()
        if text != (text.upper() if self._UPPER else text.lower()):
            raise KeyFormatError(f"malformed {what}: Bech32 text must be"
                                 f" {'upper' if self._UPPER else 'lower'} case")
        hrp = text[:text.rfind("1")].lower()
        name = hrp.removeprefix(self._PREFIX).removesuffix(self._SUFFIX)
        if len(name) + len(self._PREFIX) + len(self._SUFFIX) != len(hrp) or not name:
            start = f"{self._PREFIX}NAME{self._SUFFIX}1"
            raise KeyFormatError(f"not an {what}: it does not start with"
                                 f" {start.upper() if self._UPPER else start}")
        if not _NAME.fullmatch(name):
            raise KeyFormatError(f"malformed {what}: the plugin name {name[:40]!r} may hold only"
                                 " letters, digits and - _ . +")
        try:
            _bech32.decode(hrp, text.lower(), None)
        except KeySerializationError as exc:
            raise KeyFormatError(f"malformed {what}: {exc}") from None
        self._text, self._name, self._ui, self._timeout = text, name, ui, timeout

    @property
    def plugin(self) -> str:
        """The plugin's name: its program is ``age-plugin-`` followed by it."""
        return self._name


class PluginRecipient(_PluginKey):
    """A recipient served by a plugin: ``age1NAME1…``, wrapped by ``age-plugin-NAME``."""

    __slots__ = ()
    _WHAT, _UPPER, _PREFIX, _SUFFIX = "recipient", False, "age1", ""

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        text = self._text
        return f"PluginRecipient({text if len(text) < 80 else text[:40] + '…'!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PluginRecipient) and other._text == self._text

    def __hash__(self) -> int:
        return hash((PluginRecipient, self._text))


class PluginIdentity(_PluginKey):
    """An identity served by a plugin: ``AGE-PLUGIN-NAME-1…``, used by ``age-plugin-NAME``.
    Its text may hold a secret (or only where a hardware key is), so it is never shown."""

    __slots__ = ()
    _WHAT, _UPPER, _PREFIX, _SUFFIX = "identity", True, "age-plugin-", "-"

    def to_string(self) -> str:
        """The identity's text, as given."""
        return self._text

    def __repr__(self) -> str:
        return f"PluginIdentity(plugin={self._name!r})"


def program(name: str) -> str:
    """The path of ``age-plugin-NAME``, looked up in PATH's absolute folders only (a relative
    entry, such as ``.``, would run whatever the current folder holds)."""
    import shutil

    folders = [d for d in os.environ.get("PATH", os.defpath).split(os.pathsep) if os.path.isabs(d)]
    found = shutil.which(f"age-plugin-{name}", path=os.pathsep.join(folders))
    if found is None:
        raise PluginError(f"age-plugin-{name} is not installed: no such program in PATH"
                          f" (needed for the {name} plugin's recipients and identities)")
    return found


class _Run:
    """One run of a plugin program in one state machine: stanzas out on its standard input,
    stanzas in from its standard output, its standard error kept (the last few KiB) for the
    error message should it fail."""

    def __init__(self, name: str, machine: str, timeout: float) -> None:
        import subprocess  # here: the module is loaded only when a plugin is used
        import threading

        self._name, self._timeout = name, timeout
        try:
            self._proc = subprocess.Popen([program(name), f"--age-plugin={machine}"],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, close_fds=True)
        except OSError as exc:
            raise PluginError(f"age-plugin-{name} could not be started: {exc.strerror}") from None
        self._buffer = bytearray()
        self._stderr = bytearray()
        self._drain: threading.Thread = threading.Thread(target=self._keep_stderr, daemon=True)
        self._drain.start()

    def _keep_stderr(self) -> None:
        assert self._proc.stderr is not None
        fd = self._proc.stderr.fileno()
        while chunk := os.read(fd, 65536):
            self._stderr += chunk
            del self._stderr[:-_MAX_STDERR]

    def fail(self, problem: str) -> PluginError:
        """The error for `problem`, with what the plugin wrote to its standard error."""
        self.close(kill=True)
        said = self._stderr.decode("utf-8", "replace").strip()
        tail = f"; it said: {said.splitlines()[-1][:300]}" if said else ""
        return PluginError(f"age-plugin-{self._name} {problem}{tail}")

    def send(self, *stanzas: Stanza) -> None:
        assert self._proc.stdin is not None
        try:
            self._proc.stdin.write(b"".join(s.encode() for s in stanzas))
            self._proc.stdin.flush()
        except OSError:
            raise self.fail("stopped reading its input") from None

    def _line(self, deadline: float) -> bytes:
        import selectors

        assert self._proc.stdout is not None
        fd = self._proc.stdout.fileno()
        while (end := self._buffer.find(b"\n")) < 0:
            if len(self._buffer) > _MAX_MESSAGE:
                raise self.fail(f"sent a line longer than {_MAX_MESSAGE} bytes")
            left = deadline - time.monotonic()
            with selectors.DefaultSelector() as sel:
                sel.register(fd, selectors.EVENT_READ)
                if left <= 0 or not sel.select(left):
                    raise self.fail(f"did not answer within {self._timeout:g} seconds")
            chunk = os.read(fd, 65536)
            if not chunk:
                status = self._proc.wait()
                raise self.fail(f"ended before finishing (exit status {status})")
            self._buffer += chunk
        line = bytes(self._buffer[:end + 1])
        del self._buffer[:end + 1]
        return line

    def receive(self) -> Stanza:
        """The plugin's next message, read strictly as an age stanza."""
        deadline = time.monotonic() + self._timeout
        args = _arguments(self._line(deadline))
        if args is None:
            raise self.fail("broke the plugin protocol: expected a stanza (-> …)")
        lines: list[bytes] = []
        size = 0
        while True:
            line = self._line(deadline)
            if not _is_body_line(line):
                raise self.fail("broke the plugin protocol: malformed stanza body")
            lines.append(line[:-1])
            size += len(line)
            if size > _MAX_MESSAGE:
                raise self.fail(f"sent a message longer than {_MAX_MESSAGE} bytes")
            if len(line) <= 64:
                break
        try:
            body = b64decode(b"".join(lines))
        except ValueError:
            raise self.fail("broke the plugin protocol: a stanza body is not canonical"
                            " base64") from None
        return Stanza(tuple(args), body)

    def reply(self, *args: str, body: bytes = b"") -> None:
        self.send(Stanza(args, body))

    def close(self, kill: bool = False) -> None:
        import subprocess

        proc = self._proc
        if proc.stdin is not None and not proc.stdin.closed:
            try:
                proc.stdin.close()
            except OSError:
                pass
        if kill and proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self._drain.join(timeout=1)
        assert proc.stdout is not None
        proc.stdout.close()


def _text(run: _Run, data: bytes, what: str) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise run.fail(f"sent a {what} that is not UTF-8") from None


def _b64_text(run: _Run, arg: str, what: str) -> str:
    try:
        return _text(run, b64decode(arg.encode()), what)
    except ValueError:
        raise run.fail(f"sent a {what} that is not canonical base64") from None


def _serve_user(run: _Run, name: str, ui: PluginUI, stanza: Stanza) -> bool:
    """Answers the requests both state machines share; False for any other command."""
    command, body = stanza.args[0], stanza.body
    if command == "msg":
        run.reply("ok" if ui.message(name, _text(run, body, "message")) else "fail")
    elif command == "confirm":
        if len(stanza.args) not in (2, 3):
            raise run.fail("broke the plugin protocol: confirm takes one or two choices")
        yes = _b64_text(run, stanza.args[1], "choice")
        no = _b64_text(run, stanza.args[2], "choice") if len(stanza.args) == 3 else None
        answer = ui.confirm(name, _text(run, body, "message"), yes, no)
        if answer is None:
            run.reply("fail")
        else:
            run.reply("ok", "yes" if answer else "no")
    elif command in ("request-public", "request-secret"):
        ask = ui.request_public if command == "request-public" else ui.request_secret
        value = ask(name, _text(run, body, "message"))
        if value is None:
            run.reply("fail")
        else:
            run.reply("ok", body=value.encode())
    else:
        return False
    return True


def _error_text(stanza: Stanza) -> str:
    text = stanza.body.decode("utf-8", "replace").strip()
    where = " ".join(stanza.args[1:])
    return f"{where}: {text}" if where else text


_T = TypeVar("_T")


def _converse(key: _PluginKey, machine: str, phase_one: list[Stanza],
              handle: Callable[[_Run, Stanza], bool], finish: Callable[[_Run, list[str]], _T]) -> _T:
    """One run of `key`'s plugin in `machine`: `phase_one` then ``done``; in phase two the
    user's requests are served, ``error`` messages collected, and each other command given to
    `handle` (True: answered ``ok``; False: ``unsupported``). `finish` makes the result from
    the errors once the plugin says ``done``."""
    ui = key._ui or PluginUI()
    run = _Run(key._name, machine, key._timeout)
    try:
        run.send(*phase_one, Stanza(("done",), b""))
        errors: list[str] = []
        while (message := run.receive()).args[0] != "done":
            if _serve_user(run, key._name, ui, message):
                continue
            if message.args[0] == "error":
                errors.append(_error_text(message))
                run.reply("ok")
            else:
                run.reply("ok" if handle(run, message) else "unsupported")
        return finish(run, errors)
    finally:
        run.close()


def wrap(recipients: list[PluginRecipient], identities: list[PluginIdentity],
         file_key: bytes) -> tuple[list[Stanza], frozenset[str]]:
    """The stanzas of one plugin for `file_key` (recipient-v1), and the plugin's label set.
    All recipients and identities name the same plugin."""
    stanzas: list[Stanza] = []
    labels: list[frozenset[str]] = []

    def handle(run: _Run, message: Stanza) -> bool:
        if message.args[0] == "recipient-stanza":
            if len(message.args) < 3 or message.args[1] != "0":
                raise run.fail("broke the plugin protocol: a recipient-stanza must be for file 0"
                               " and hold a stanza")
            if message.args[2] == "scrypt":
                raise run.fail("returned a scrypt stanza, which only a passphrase may make")
            stanzas.append(Stanza(message.args[2:], message.body))
            return True
        if message.args[0] == "labels":
            found = message.args[1:]
            if labels or len(set(found)) != len(found):
                raise run.fail("broke the plugin protocol: labels sent twice or repeated")
            labels.append(frozenset(found))
            return True
        return False

    def finish(run: _Run, errors: list[str]) -> tuple[list[Stanza], frozenset[str]]:
        if errors:
            raise run.fail(f"could not wrap the file key: {'; '.join(errors)}")
        if not stanzas:
            raise run.fail("finished without wrapping the file key")
        return stanzas, labels[0] if labels else frozenset()

    phase_one = [*(Stanza(("add-recipient", r._text), b"") for r in recipients),
                 *(Stanza(("add-identity", i._text), b"") for i in identities),
                 Stanza(("wrap-file-key",), file_key), Stanza(("extension-labels",), b"")]
    return _converse((recipients or identities)[0], _WRAP, phase_one, handle, finish)


def unwrap(identities: list[PluginIdentity], stanzas: Iterable[Stanza]) -> bytes | None:
    """The file key one plugin's identities unwrap from `stanzas` (identity-v1), or None.
    All identities name the same plugin."""
    found: list[bytes] = []

    def handle(run: _Run, message: Stanza) -> bool:
        if message.args[0] != "file-key":
            return False
        if message.args[1:] != ("0",) or found:
            raise run.fail("broke the plugin protocol: one file-key, for file 0, was expected")
        if len(message.body) != FILE_KEY_SIZE:
            raise run.fail(f"returned a file key of {len(message.body)} bytes, not {FILE_KEY_SIZE}")
        found.append(message.body)
        return True

    def finish(run: _Run, errors: list[str]) -> bytes | None:
        if not found and errors:
            raise run.fail(f"could not unwrap the file key: {'; '.join(errors)}")
        return found[0] if found else None

    phase_one = [*(Stanza(("add-identity", i._text), b"") for i in identities),
                 *(Stanza(("recipient-stanza", "0", *s.args), s.body) for s in stanzas)]
    return _converse(identities[0], _UNWRAP, phase_one, handle, finish)
