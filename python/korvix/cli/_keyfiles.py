"""Key files (-i, -R, -r FILE, import): read whole, bounded, and checked for who may read them."""

from __future__ import annotations

import os

from ._errors import CliError, warn

MAX_KEY_FILE = 1 << 20  # bytes of a key file (-i, -R, -r FILE, import): read whole, never cut


def read_key_file(path: str, what: str = "the identity") -> bytes:
    """The whole of a key file; refused when larger than MAX_KEY_FILE (a key further on must
    never be dropped without a word)."""
    try:
        with open(path, "rb") as f:
            if what == "the identity":
                warn_if_exposed(path, os.fstat(f.fileno()))
            data = f.read(MAX_KEY_FILE + 1)
    except OSError as exc:
        raise CliError(f"cannot read {what} {path}: {exc.strerror}") from None
    refuse_large(path, data)
    return data


def refuse_large(source: str, data: bytes) -> None:
    if len(data) > MAX_KEY_FILE:
        raise CliError(f"{source} is larger than {MAX_KEY_FILE >> 20} MiB: too large for a key"
                       " file")


def warn_if_exposed(path: str, st: os.stat_result) -> None:
    """Warn, as ssh does, about a secret key file that others may read or change."""
    if os.name != "posix":
        return
    if st.st_mode & 0o077:
        warn(f"{path} is open to group or others (mode {st.st_mode & 0o7777:04o});"
              f" chmod 600 {path}")
    if st.st_uid not in (os.getuid(), 0):
        warn(f"{path} belongs to another user (uid {st.st_uid})")
