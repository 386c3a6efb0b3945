"""The commands' argument parser: argparse's interface and answers, for the calls korvix makes.

argparse alone costs as much start-up time as everything else a command imports, so the
commands are parsed by this small parser instead. It takes argparse's add_argument calls (the
subset used here: store, store_true, append, help, version; type, choices, default, required,
metavar, nargs="?" for positionals, mutually exclusive groups) and answers as argparse does:
--help prints and exits 0; a usage error prints the usage and "korvix CMD: error: ..." and
exits 2, with argparse's words, in argparse's order (ambiguous options first, then each
option as it comes, then missing arguments, then unrecognised ones).

``to_argparse()`` builds the equivalent argparse parser from the same declarations, and
tests/cli/test_cli_parser.py compares the two over a corpus of argument vectors. Where argparse's
answer is a trap for a command that writes secrets, this parser refuses instead:

- an option given its value twice (``-o a -o b``): argparse keeps the last one;
- ``--`` as an option's value (``-o -- x``): argparse skips the ``--`` and takes ``x``.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Callable, Sequence
    from typing import Any, NoReturn, TextIO


class ArgumentTypeError(ValueError):
    """Raised by a type= function to reject a value with its own message."""


class UsageError(Exception):
    """Raised by a command for a usage error found after parsing: reported by its parser."""


class Namespace:
    """The parsed arguments, as attributes."""

    def __init__(self, **values: object) -> None:
        self.__dict__.update(values)

    def __getattr__(self, name: str) -> Any:  # for the type checker: any attribute
        raise AttributeError(name)


class Option:
    __slots__ = ("flags", "dest", "action", "type", "choices", "default", "required",
                 "metavar", "help", "nargs", "group")

    def __init__(self, flags: tuple[str, ...], dest: str, action: str,
                 type: Callable[[str], object] | None, choices: Sequence[object] | None,
                 default: object, required: bool, metavar: str | None, help: str,
                 nargs: str | None, group: int | None) -> None:
        self.flags, self.dest, self.action, self.type = flags, dest, action, type
        self.choices, self.default, self.required = choices, default, required
        self.metavar, self.help, self.nargs, self.group = metavar, help, nargs, group

    @property
    def positional(self) -> bool:
        return not self.flags[0].startswith("-")

    @property
    def takes_value(self) -> bool:
        return self.action in ("store", "append")

    @property
    def name(self) -> str:
        """The option as errors name it: `-o/--output`, or the metavar of a positional."""
        return self.label() if self.positional else "/".join(self.flags)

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


def columns(stream: TextIO) -> int:
    """The width of the terminal `stream` is on, else 80."""
    try:
        width = os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError):  # not a terminal, or no descriptor
        return 80
    return width or 80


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


def _is_negative_number(token: str) -> bool:
    """argparse's `^-\\d+$|^-\\d*\\.\\d+$`: a value, not an option."""
    whole, dot, fraction = token[1:].partition(".")
    if dot:
        return fraction.isdigit() and (not whole or whole.isdigit()) and fraction.isascii()
    return whole.isdigit() and whole.isascii()


class ArgumentParser:
    """A command's arguments: argparse's interface, for the calls the commands make."""

    def __init__(self, prog: str, description: str = "", epilog: str = "") -> None:
        self.prog, self.description, self.epilog = prog, description, epilog
        self.options: list[Option] = []
        self.defaults: dict[str, object] = {}
        self._groups = 0
        self.add_argument("-h", "--help", action="help", help="show this help message and exit")

    def add_argument(self, *flags: str, action: str = "store",
                     type: Callable[[str], object] | None = None,
                     choices: Sequence[object] | None = None, default: object = None,
                     required: bool = False, metavar: str | None = None, help: str = "",
                     nargs: str | None = None, dest: str | None = None,
                     group: int | None = None) -> Option:
        long = next((f for f in flags if f.startswith("--")), flags[0])
        name = dest or long.lstrip("-").replace("-", "_")
        if action == "store_true" and default is None:
            default = False
        option = Option(flags, name, action, type, choices, default, required, metavar, help,
                        nargs, group)
        self.options.append(option)
        return option

    def add_mutually_exclusive_group(self) -> Group:
        self._groups += 1
        return Group(self, self._groups)

    def set_defaults(self, **values: object) -> None:
        self.defaults.update(values)

    def format_usage(self) -> str:
        parts = [o.usage() for o in self.options if not o.positional]
        parts += [o.usage() for o in self.options if o.positional]
        return f"usage: {self.prog} {' '.join(parts)}\n"

    def format_help(self) -> str:
        width = max(min(columns(sys.stdout) - 2, 100), 40)
        out = [self.format_usage()]
        if self.description:
            out.append("\n" + "\n".join(_wrap(self.description, width)) + "\n")
        for title, positional in (("positional arguments", True), ("options", False)):
            shown = [o for o in self.options if o.positional == positional]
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

    def _classify(self, token: str) -> tuple[Option | None, str, str | None] | None:
        """What argparse makes of a token: None for a value; else (the option or None for an
        unknown one, the flag as written or matched, a value attached with = or -oVALUE)."""
        if not token or token[0] != "-" or token == "-":
            return None
        flags = {flag: o for o in self.options if not o.positional for flag in o.flags}
        if token in flags:
            return flags[token], token, None
        flag, has_value, attached = token.partition("=")
        if has_value and flag in flags:
            return flags[flag], flag, attached
        if token.startswith("--"):
            matches = [(o, f, attached if has_value else None)
                       for f, o in flags.items() if f.startswith(flag)]
        else:  # -oVALUE, or -qr: single-letter flags together
            matches = [(flags[token[:2]], token[:2], token[2:])] if token[:2] in flags else []
        if len(matches) > 1:
            self.error(f"ambiguous option: {token} could match"
                       f" {', '.join(f for _, f, _ in matches)}")
        if matches:
            return matches[0]
        if _is_negative_number(token) or " " in token:
            return None
        return None, token, None

    def _convert(self, option: Option, text: str) -> object:
        value: object = text
        if option.type is not None:
            try:
                value = option.type(text)
            except (ValueError, TypeError) as exc:
                kind = getattr(option.type, "__name__", "")
                message = (str(exc) if isinstance(exc, ArgumentTypeError)
                           else f"invalid {kind} value: {text!r}")
                self.error(f"argument {option.name}: {message}")
        if option.choices is not None and value not in option.choices:
            choices = ", ".join(repr(c) if isinstance(c, str) else str(c) for c in option.choices)
            self.error(f"argument {option.name}: invalid choice: {text!r}"
                       f" (choose from {choices})")
        return value

    def parse_args(self, argv: Sequence[str]) -> Namespace:
        tokens = list(argv)
        end = tokens.index("--") if "--" in tokens else len(tokens)
        kinds = [self._classify(t) for t in tokens[:end]] + [None] * (len(tokens) - end)
        values: dict[str, object] = {o.dest: o.default for o in self.options
                                     if o.action not in ("help", "version")}
        values.update(self.defaults)
        seen: list[Option] = []
        words: list[tuple[int, str]] = []  # values not taken by an option: the positionals
        extras: list[tuple[int, str]] = []  # unknown options
        ended = False  # after the first --
        at = 0
        while at < len(tokens):
            token, kind = tokens[at], kinds[at]
            at += 1
            if kind is None:
                if token == "--" and not ended:
                    ended = True
                else:
                    words.append((at, token))
                continue
            option, _, attached = kind
            flags: list[Option] = []  # -qf: single-letter flags together, taken once all known
            while (option is not None and not option.takes_value and attached
                   and not token.startswith("--")):
                flags.append(option)
                more = self._classify("-" + attached[0])
                if more is None or more[0] is None:
                    self.error(f"argument {option.name}: ignored explicit argument {attached!r}")
                option, attached = more[0], attached[1:] or None
            for flag in flags:
                self._take(flag, seen, values, True)
            if option is None:
                extras.append((at, token))
                continue
            if not option.takes_value:
                if attached is not None:
                    self.error(f"argument {option.name}: ignored explicit argument {attached!r}")
                self._take(option, seen, values, True)
                continue
            if attached is None:
                if at >= len(tokens) or kinds[at] is not None or tokens[at] == "--":
                    self.error(f"argument {option.name}: expected one argument")
                attached = tokens[at]
                at += 1
            self._take(option, seen, values, self._convert(option, attached))
        positionals = [o for o in self.options if o.positional]
        for option in positionals:
            if words:
                self._take(option, seen, values, self._convert(option, words.pop(0)[1]))
        missing = [o.name for o in self.options if (o.required or o.positional and o.nargs != "?")
                   and o not in seen]
        if missing:
            self.error(f"the following arguments are required: {', '.join(missing)}")
        if words or extras:
            self.error(f"unrecognized arguments: {' '.join(t for _, t in sorted(extras + words))}")
        return Namespace(**values)

    def _take(self, option: Option, seen: list[Option], values: dict[str, object],
              value: object) -> None:
        """Record one option's value, as argparse's actions do (help and version exit)."""
        if option.action == "help":
            self.print_help()
            raise SystemExit(0)
        if option.action == "version":
            sys.stdout.write(f"{option.default}\n")
            raise SystemExit(0)
        if option.action == "store" and option in seen and not option.positional:
            self.error(f"argument {option.name}: given more than once")
        if option.group is not None:
            for other in seen:
                if other.group == option.group and other is not option:
                    self.error(f"argument {option.name}: not allowed with argument {other.name}")
        seen.append(option)
        if option.action == "append":
            earlier = values[option.dest]
            values[option.dest] = [*(earlier if isinstance(earlier, list) else []), value]
        else:
            values[option.dest] = value

    def to_argparse(self) -> argparse.ArgumentParser:
        """The same declarations on argparse (for the tests that compare the two)."""
        import argparse

        parser = argparse.ArgumentParser(prog=self.prog, description=self.description,
                                         epilog=self.epilog)
        groups: dict[int, Any] = {}
        for option in self.options[1:]:  # argparse adds its own -h
            target: Any = parser
            if option.group is not None:
                if option.group not in groups:
                    groups[option.group] = parser.add_mutually_exclusive_group()
                target = groups[option.group]
            kwargs: dict[str, Any] = {"action": option.action, "help": option.help}
            if option.takes_value:
                kwargs.update(type=_argparse_type(option.type), choices=option.choices,
                              metavar=option.metavar, default=option.default)
            if option.action == "version":
                kwargs["version"] = option.default
            if option.positional:
                kwargs["nargs"] = option.nargs
            else:
                kwargs.update(dest=option.dest, required=option.required)
            target.add_argument(*option.flags, **kwargs)
        parser.set_defaults(**self.defaults)
        return parser


def _argparse_type(convert: Callable[[str], object] | None) -> Callable[[str], object] | None:
    """A type= function whose ArgumentTypeError argparse reports as its own."""
    if convert is None or convert in (int, str):
        return convert
    import argparse

    def wrapped(text: str) -> object:
        try:
            return convert(text)
        except ArgumentTypeError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    wrapped.__name__ = getattr(convert, "__name__", "")
    return wrapped


class Group:
    """add_mutually_exclusive_group(): options of which at most one may be given."""

    def __init__(self, parser: ArgumentParser, number: int) -> None:
        self._parser = parser
        self._number = number

    def add_argument(self, *flags: str, **kwargs: Any) -> Option:
        return self._parser.add_argument(*flags, group=self._number, **kwargs)


class Commands:
    """The top level: `korvix [--version] COMMAND ...`. A command's parser is built (and its
    module imported) only when that command is chosen: `build(name)` makes it."""

    def __init__(self, description: str, epilog: str, version: str,
                 summaries: dict[str, str], build: Callable[[str], ArgumentParser]) -> None:
        self.parser = ArgumentParser("korvix", description, epilog)
        self.parser.add_argument("--version", action="version", default=version,
                                 help="print the version and exit")
        self.summaries = summaries
        self._build = build
        self.chosen: ArgumentParser | None = None

    def format_help(self) -> str:
        head = self.parser.format_help().replace("usage: korvix [-h] [--version]",
                                                 "usage: korvix [-h] [--version] COMMAND ...")
        body, sep, tail = head.partition("\nenvironment:")
        listing = "".join(f"  {name:<12}{summary}\n" for name, summary in self.summaries.items())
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
        if args[0] not in self.summaries:
            sys.stderr.write(f"{usage}korvix: error: argument COMMAND: invalid choice:"
                             f" {args[0]!r} (choose from {', '.join(self.summaries)})\n")
            raise SystemExit(2)
        self.chosen = self._build(args[0])
        return self.chosen.parse_args(args[1:])
