"""The input of encrypt and decrypt: a file, or stdin (a pipe, a FIFO, a terminal), with its
first bytes sniffed for the format without losing them."""

from __future__ import annotations

import os
import stat  # imported by os already
import sys

from ._errors import CliError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

_SNIFF = 64  # bytes after any leading whitespace that tell the format of an input
_SNIFF_LIMIT = 1 << 20  # whitespace read at most before an input is taken for no age armour
_WHITESPACE = b" \t\r\n"  # what may come before an age file's armour


class TerminalInput:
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


class Prefixed:
    """A source that hands out `head` (bytes already read from `src`) before the rest of `src`."""

    def __init__(self, head: bytes, src: BinaryIO | TerminalInput) -> None:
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


class Input:
    """The input file, or stdin for None and "-"; `stat` is the file's status (for the
    same-file check and the progress bar's total)."""

    def __init__(self, path: str | None) -> None:
        self.name = path if path not in (None, "-") else "stdin"
        self.file: BinaryIO | TerminalInput | Prefixed
        self._opened: BinaryIO | None = None
        self._head: bytes | None = None
        if self.name == "stdin":
            self._fd = sys.stdin.fileno()
            self.file = TerminalInput(self._fd) if os.isatty(self._fd) else sys.stdin.buffer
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
        if not isinstance(self.file, (TerminalInput, Prefixed)):  # (Prefixed: read already)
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
                self.file = Prefixed(data, self.file)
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
