"""korvix decrypt: a korvix file with korvix identities, or an age file (binary or armoured)
with age identity files or a passphrase; the format is told by the input's first bytes."""

from __future__ import annotations

import _korvix_core as core
from _korvix_core import KorvixError

from ._age_keys import is_age_identity, looks_like_age
from ._errors import CliError
from ._input import Input
from ._keyfiles import read_key_file
from ._options import identity_input_options, transfer_options
from ._passphrase import existing_passphrase
from ._transfer import transfer

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import BinaryIO

    from .. import keys
    from .._file_types import BinarySource
    from ..files import DecryptingReader
    from ._parser import ArgumentParser, Namespace
    from ._progress import ProgressBar

_KORVIX_MAGIC = b"KORVIX"  # korvix.files.MAGIC, without importing korvix.files

EXAMPLES = """\
  korvix decrypt -i key.txt -o report.pdf report.pdf.kvx
  korvix decrypt -i key.txt < docs.tar.kvx | tar x
  korvix decrypt -i work.txt -i home.txt -o f f.kvx   (each tried in turn)
  korvix decrypt -i age-key.txt -o notes.txt notes.age   (age)
With -o, the output appears only once the whole file is verified. To stdout,
verified data is written as it comes: a non-zero exit status means it is
incomplete and must be discarded."""


def add_arguments(p: ArgumentParser) -> None:
    p.add_argument("-i", "--identity", action="append", metavar="IDENTITY",
                   help="identity file; repeat to try several in turn. For an age file, age"
                        " identity files (maybe passphrase-encrypted), or none when the file"
                        " is encrypted to a passphrase")
    identity_input_options(p)
    transfer_options(p, "output file (default stdout)")


class _Replay:
    """A source that keeps what it hands out until ``settle()``, so that ``rewind()`` can hand
    it out again: the header and first frame are read once per identity tried. What is kept
    is bounded by one frame (16 MiB at most) and the header."""

    def __init__(self, src: BinarySource) -> None:
        self._src = src
        self._kept: list[bytes] | None = []
        self._again = b""

    def read(self, size: int) -> bytes:
        if self._again:
            again, self._again = self._again[:size], self._again[size:]
            return again
        data = self._src.read(size)
        if not data:
            return b""
        if self._kept is not None:
            self._kept.append(data)
        return data

    def rewind(self) -> None:
        assert self._kept is not None
        self._again = b"".join(self._kept)

    def settle(self) -> None:
        self._kept = None


def _open_with(src: BinarySource, identities: list[keys.Identity],
               bar: ProgressBar | None) -> DecryptingReader:
    """A reader of `src` with whichever identity opens its first frame (the only way to tell:
    ML-KEM decapsulation never fails, a wrong key just yields a wrong frame key)."""
    from .. import files

    replay = _Replay(src)
    refusals: list[KorvixError] = []
    for identity in identities:
        reader = None
        try:
            reader = files.DecryptingReader(replay, identity, progress=bar)
            reader.peek()  # the first frame, or the end marker of an empty file
        except (core.DecryptionError, files.LevelMismatchError) as exc:
            if reader is not None:
                reader.abort()
            refusals.append(exc)
            replay.rewind()
            continue
        replay.settle()
        return reader
    if len(identities) == 1:
        raise refusals[0]
    if all(isinstance(e, files.LevelMismatchError) for e in refusals):
        raise CliError(f"none of the {len(identities)} identities has this file's level"
                       f" ({refusals[-1]})")
    raise CliError(f"decryption failed: none of the {len(identities)} identities opens this"
                   " file (wrong identities, or the data was altered)")


def _names(paths: Sequence[str]) -> str:
    return ", ".join(paths[:-1]) + " and " + paths[-1] if len(paths) > 1 else paths[0]


def run(args: Namespace) -> None:
    inp = Input(args.input)  # a missing input is the first thing to report
    try:
        head = inp.head()
        # every -i read once (it may be a pipe), then sorted by the format it opens
        given = [(path, read_key_file(path)) for path in args.identity or ()]
        if not head.startswith(_KORVIX_MAGIC) and looks_like_age(head):
            _decrypt_age(args, inp, given)
        else:
            _decrypt_korvix(args, inp, given)
    finally:
        inp.close()


def _decrypt_korvix(args: Namespace, inp: Input, given: list[tuple[str, bytes]]) -> None:
    from ._identities import load_identity, not_an_identity

    if not given:
        raise CliError(f"decrypting a korvix file ({inp.name}) needs -i IDENTITY")
    fitting = [(path, text) for path, text in given if not is_age_identity(text)]
    if not fitting:
        if len(given) == 1:
            path, text = given[0]
            raise CliError(f"{path} " + (not_an_identity(text) or "is an encrypted age identity"
                                         " file: it opens age files, not korvix files"))
        raise CliError(f"{inp.name} is a korvix file, and {_names([p for p, _ in given])} are age"
                       " identities: they open age files, not korvix files")
    identities = [load_identity(path, args, text) for path, text in fitting]

    def work(inp: Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        reader = _open_with(inp.file, identities, bar)
        with reader:
            while chunk := reader.read1():  # one whole verified chunk per call
                dst.write(chunk)

    transfer(args, "decrypting", (), work, inp)


def _decrypt_age(args: Namespace, inp: Input, given: list[tuple[str, bytes]]) -> None:
    """Decrypt the age file `inp` with the age identity files among `given` (path, content),
    or with a passphrase when no -i is given."""
    from .. import age
    from ._age_keys import load_identities

    identities: list[age.Identity] = []
    fitting = [(path, data) for path, data in given if is_age_identity(data)]
    if given and not fitting:
        paths = [path for path, _ in given]
        raise CliError(f"{inp.name} is an age file, and {_names(paths)}"
                       f" {'holds' if len(paths) == 1 else 'hold'} no age identity"
                       " (AGE-SECRET-KEY-…); korvix identities open korvix files only")
    for path, data in fitting:
        identities += load_identities(path, args, data)
    if not identities:
        identities.append(age.ScryptIdentity(existing_passphrase("Passphrase: ", args, inp.name)))

    def work(inp: Input, dst: BinaryIO, bar: ProgressBar | None) -> None:
        age.decrypt_file(inp.file, dst, identities, progress=bar)

    transfer(args, "decrypting", (), work, inp)
