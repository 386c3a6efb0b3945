"""The commands' parser against argparse: each command's declarations built on both
(ArgumentParser.to_argparse), compared by outcome (the namespace), exit status and error line.

Usage lines are not compared: ours prints the usage of the declared options, argparse wraps
and orders it its own way. Python 3.11's argparse says `invalid choice: 5` for an int choice
where 3.12+ (and we) say `'5'`; the comparison ignores the quotes there.
"""

import contextlib
import io
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

from korvix import cli

COMMANDS = list(cli.COMMANDS)


def outcome(parse, argv):
    """(namespace as a dict, exit status, error line) of one parse."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
        try:
            values = vars(parse(argv))
        except SystemExit as exit_:
            lines = err.getvalue().splitlines()
            return None, exit_.code, lines[-1] if exit_.code else ""
    values.pop("run")
    return values, 0, ""


def normalised(line):
    return re.sub(r"invalid choice: '?(-?\d+)'?", r"invalid choice: \1", line)


def both(command, argv):
    ours = cli.command_parser(command)
    theirs = ours.to_argparse()
    a, b = outcome(ours.parse_args, argv), outcome(theirs.parse_args, argv)
    return (a[0], a[1], normalised(a[2])), (b[0], b[1], normalised(b[2]))


CORPUS = [
    ("decrypt", ["-o", "x", "f"]), ("decrypt", ["-ox", "f"]), ("decrypt", ["--output", "x"]),
    ("decrypt", ["--output=x"]), ("decrypt", ["-o=x"]), ("decrypt", ["--output="]),
    ("decrypt", ["-o", "-"]), ("decrypt", ["-"]), ("decrypt", ["--", "-f"]),
    ("decrypt", ["--", "--", "f"]), ("decrypt", ["-o", "x", "--", "-f"]),
    ("decrypt", ["-o"]), ("decrypt", ["-o", "--force", "f"]), ("decrypt", ["-o", "-x", "f"]),
    ("decrypt", ["--output=--force"]), ("decrypt", ["-o-x"]), ("decrypt", ["-o", "-1"]),
    ("decrypt", ["-1"]), ("decrypt", ["-o", "-a b"]), ("decrypt", ["-i", "a", "-i", "b"]),
    ("decrypt", ["-i", "a", "--identity=b", "-ic"]), ("decrypt", ["-qi", "k"]),
    ("decrypt", ["-q=1"]), ("decrypt", ["-qx"]), ("decrypt", ["--quiet=1"]),
    ("decrypt", ["--quiet="]), ("decrypt", ["--qu"]), ("decrypt", ["--pro"]),
    ("decrypt", ["--p"]), ("decrypt", ["--passphrase-f", "x"]), ("decrypt", ["--x", "f"]),
    ("decrypt", ["f", "g"]), ("decrypt", ["f", "--bogus", "g", "-z"]),
    ("decrypt", ["--passphrase-fd", "3", "--passphrase-file", "p"]),
    ("decrypt", ["--passphrase-fd", "x"]), ("decrypt", ["--passphrase-fd", "-1"]),
    ("decrypt", ["-h", "--bogus"]),
    ("decrypt", ["--bogus", "-h"]), ("decrypt", ["--passphrase-fd", "x", "-h"]),
    ("decrypt", ["--he"]), ("decrypt", ["--help=1"]), ("decrypt", [""]),
    ("encrypt", ["-r", "k", "-r", "l", "f"]), ("encrypt", ["-rk", "-pa"]),
    ("encrypt", ["-par", "k"]), ("encrypt", ["--arm"]), ("encrypt", ["--armour"]),
    ("encrypt", ["--chunk", "1k"]), ("encrypt", ["--chunk-size", "0"]),
    ("encrypt", ["--chunk-size=12x"]), ("encrypt", ["--cost", "15"]),
    ("encrypt", ["--cost", "16"]), ("encrypt", ["--recipient"]), ("encrypt", ["--rec", "k"]),
    ("encrypt", ["-R", "-", "-"]), ("keygen", ["--level", "5"]), ("keygen", ["--level", "x"]),
    ("keygen", ["--level", "512"]), ("keygen", ["--level=1024", "extra"]),
    ("pubkey", []), ("pubkey", ["a", "b"]), ("pubkey", ["--json=yes", "a"]),
    ("pubkey", ["--format", "xml", "a"]), ("pubkey", ["--format=spki", "--", "-a"]),
    ("passphrase", ["--new-passphrase-fd", "3", "k"]), ("passphrase", ["--new", "k"]),
    ("passphrase", ["--passphrase-fd", "3", "--new-passphrase-file", "n", "k"]),
    ("export", ["--format", "spki", "-o", "-", "k"]), ("decrypt", ["-o", "--", "f"]),
    ("encrypt", ["-r", "--", "k"]), ("decrypt", ["-hx"]), ("decrypt", ["-qh"]), ("import", ["-"]), ("import", []),
]

# Where argparse's answer is a trap for a command that writes secrets, ours refuses instead.
DELIBERATE = [
    # the second value would silently win: refused
    ("decrypt", ["-o", "a", "-o", "b", "f"], "argument -o/--output: given more than once"),
    ("keygen", ["--level", "512", "--level=1024"], "argument --level: given more than once"),
    ("encrypt", ["--chunk-size", "1k", "--chunk-size", "2k"],
     "argument --chunk-size: given more than once"),
    ("decrypt", ["--passphrase-fd=3", "--passphrase-fd", "4"],
     "argument --passphrase-fd: given more than once"),
]


# The parser answers as Python 3.11's argparse does. Later argparse releases changed some
# answers (seen on 3.13 and 3.14: choices quoted the other way round, `-qx` and `-o --p` read
# differently), so the comparison is made against 3.11, the oldest interpreter supported.
SAME_ARGPARSE = pytest.mark.skipif(sys.version_info[:2] != (3, 11),
                                   reason="compared with Python 3.11's argparse, whose answers"
                                          " later releases changed")


@SAME_ARGPARSE
@pytest.mark.parametrize("command,argv", CORPUS)
def test_parser_answers_as_argparse(command, argv):
    ours, theirs = both(command, argv)
    assert ours == theirs


@pytest.mark.parametrize("command,argv,error", DELIBERATE)
def test_parser_refuses_argparse_traps(command, argv, error):
    ours, theirs = both(command, argv)
    assert ours == (None, 2, f"korvix {command}: error: {error}")
    assert theirs[1] == 0


def test_option_value_never_taken_from_an_option():
    """`-o --force` once wrote a file named --force; argparse and we refuse it."""
    ours, _ = both("decrypt", ["-o", "--force", "f.kvx"])
    assert ours == (None, 2, "korvix decrypt: error: argument -o/--output: expected one argument")


TOKENS = ["-o", "-q", "-qo", "-i", "-ix", "--output", "--output=x", "--out", "--o", "--p",
          "--force", "--quiet=1", "-", "--", "x", "-1", "--passphrase-fd", "3", "-h",
          "--progress", "--bogus", "-z", "--identity", "--require-passphrase"]


def lenient_about_a_stray_terminator(theirs):
    """argparse refuses a `--` that comes once every positional is filled (`f -q --`) as an
    unrecognised argument; ours skips it, as it skips every first `--`: no trap either way.
    The refusal ours should give instead, if any: argparse's less the first `--`."""
    head, found, rest = theirs[2].partition("unrecognized arguments: ")
    left = rest.split(" ")
    if not found or "--" not in left:
        return None
    left.remove("--")
    return (theirs[0], theirs[1], head + found + " ".join(left)) if left else None


@SAME_ARGPARSE
@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(TOKENS), max_size=6))
def test_parser_matches_argparse_on_generated_vectors(argv):
    ours, theirs = both("decrypt", argv)
    if ours[2].endswith("given more than once"):  # see DELIBERATE
        assert ours[1] == 2
        return
    if "unrecognized arguments" in theirs[2] and "--" in argv:
        assert ours[1] == 0 or ours == lenient_about_a_stray_terminator(theirs) or ours == theirs
        return
    assert ours == theirs
