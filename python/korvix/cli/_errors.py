"""How the commands fail: one line on stderr and exit status 1 (CliError), or by a signal."""

from __future__ import annotations

import sys


class CliError(Exception):
    """A failure reported as one line on stderr and exit status 1."""


class Signalled(BaseException):
    """SIGTERM or SIGHUP arrived: unwind (removing partial output) as for Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def warn(message: str) -> None:
    sys.stderr.write(f"korvix: warning: {message}\n")
