"""The progress bar of encrypt and decrypt: one line on stderr, fitted to the terminal."""

from __future__ import annotations

import os
import sys
import time

from ._parser import columns

PROGRESS_MIN = 4 << 20  # inputs smaller than this finish before a bar is worth drawing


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
        width = columns(sys.stderr) - 1  # the last column would wrap on some terminals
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
