"""One transfer from the input to -o: the guards, the progress bar, and the output kept only
when the work succeeded."""

from __future__ import annotations

import os

from ._input import Input
from ._output import Output
from ._progress import ProgressBar

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import BinaryIO

    from ._parser import Namespace

def _files_to_keep(inp: Input, identities: Sequence[str] = (),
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


def _bar(args: Namespace, label: str, inp: Input) -> ProgressBar | None:
    if args.quiet and not args.progress:
        return None
    return ProgressBar(label, inp.size(), forced=args.progress)


def transfer(args: Namespace, label: str, keep_recipients: Sequence[str],
              work: Callable[[Input, BinaryIO, ProgressBar | None], None],
              inp: Input | None = None) -> None:
    """Open the input (unless given, open already) and -o, run `work`, and keep the output
    only when it succeeded."""
    inp = Input(args.input) if inp is None else inp
    try:
        keep = _files_to_keep(inp, getattr(args, "identity", None) or (), keep_recipients)
        keep += _passphrase_sources(args)
        bar = _bar(args, label, inp)
        out = Output(args.output, "encrypted data" if label == "encrypting" else "plaintext",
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
