"""Files that only their owner may read: created with mode 0600 whatever the umask, never
over an existing file unless replaced atomically. Identity files and exported private keys are
written through here."""

from __future__ import annotations

import errno
import os


def create(path: str | os.PathLike[str], data: bytes) -> None:
    """Create path with mode 0600, failing with FileExistsError if it exists; on a failed
    write, remove the partial file."""
    flags = (
        os.O_WRONLY
        | os.O_CREAT
        | os.O_EXCL
        | getattr(os, "O_CLOEXEC", 0)
        | getattr(os, "O_BINARY", 0)
    )
    fd = os.open(path, flags, 0o600)
    try:
        try:
            if hasattr(os, "fchmod"):
                os.fchmod(fd, 0o600)  # exactly 0600 whatever the umask
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view) :]
            os.fsync(fd)
        finally:
            os.close(fd)
    except BaseException:
        os.unlink(path)
        raise


def replace(path: str | os.PathLike[str], data: bytes) -> None:
    """Write data to a new 0600 file beside path, then rename it over path atomically. A
    symbolic link at path is followed: the file it names is replaced (the new file is made
    beside that one), and the link stays as it was."""
    target: str = os.path.realpath(path)
    if os.path.islink(target):  # what realpath leaves of a loop of links
        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), os.fspath(path))
    directory, name = os.path.split(target)
    temporary = os.path.join(directory, f".{name}.{os.urandom(8).hex()}.tmp")
    create(temporary, data)
    try:
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
    _sync_directory(directory or os.curdir)


def _sync_directory(directory: str) -> None:
    """Make a rename in directory durable where the system allows opening a directory."""
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
