"""What an age plugin asks of the user, asked on the terminal: messages go to standard error,
questions and secrets are read from the controlling terminal (never from a redirected standard
input, which may be the data). Without a terminal each request is answered ``fail``, and the
plugin decides whether it can go on."""

from __future__ import annotations

import sys

from ..age import PluginUI


class TerminalUI(PluginUI):
    def message(self, plugin: str, text: str) -> bool:
        sys.stderr.write(f"age-plugin-{plugin}: {text}\n")
        sys.stderr.flush()
        return True

    def confirm(self, plugin: str, text: str, yes: str, no: str | None) -> bool | None:
        choices = f"[1] {yes}" + (f", [2] {no}" if no is not None else "")
        while (answer := self._line(f"age-plugin-{plugin}: {text} {choices}: ")) is not None:
            if answer.strip() in ("1", yes):
                return True
            if no is not None and answer.strip() in ("2", no):
                return False
        return None

    def request_public(self, plugin: str, text: str) -> str | None:
        return self._line(f"age-plugin-{plugin}: {text} ")

    def request_secret(self, plugin: str, text: str) -> str | None:
        import getpass
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("error", getpass.GetPassWarning)
            try:
                return getpass.getpass(f"age-plugin-{plugin}: {text} ")
            except (getpass.GetPassWarning, EOFError):
                return None

    @staticmethod
    def _line(prompt: str) -> str | None:
        try:
            with open("/dev/tty", "r+", encoding="utf-8", errors="replace") as tty:
                tty.write(prompt)
                tty.flush()
                line = tty.readline()
        except OSError:
            return None
        return line.rstrip("\n") if line else None
