"""Where results go: -o written atomically (a temporary file renamed into place once all is
verified), FIFOs and devices as they are, stdout; and the guards that keep an output from
replacing the input, a key file or a file that holds a secret key."""

from __future__ import annotations

import errno
import os
import stat  # imported by os already
import sys

from ._errors import CliError
from ._keyfiles import MAX_KEY_FILE

TYPE_CHECKING = False
if TYPE_CHECKING:
    import socket
    from typing import BinaryIO

def refuse_same_file(path: str, st: os.stat_result, keep: list[tuple[str, os.stat_result]],
                      force: bool, fate: str) -> None:
    """Refuse, unless forced, an output that is one of the files in `keep` (same device and
    inode, whatever its name)."""
    for name, other in keep:
        if (st.st_dev, st.st_ino) == (other.st_dev, other.st_ino) and not force:
            raise CliError(f"{path} is the same file as {name}; it would be {fate}"
                           " (--force to do so)")


class Output:
    """Where -o sends the result, chosen so that nothing but a regular file is ever replaced.

    - stdout for None and "-" (encrypted data never to a terminal);
    - a FIFO, character or block device, or socket: written to directly, as it comes;
    - a regular file, a new name, or either behind a symlink (resolved: the link stays and
      its target is written): a temporary file beside the target, linked or renamed onto it
      by ``commit()`` once everything verified, removed by ``discard()``. On Linux the
      temporary file is anonymous (O_TMPFILE) until then, so even SIGKILL leaves nothing;
      elsewhere it is a hidden ``.korvix-*.part`` that SIGINT, SIGTERM and SIGHUP remove.

    Refused unless `force`: an output that is one of `keep` (the input, an identity or a
    recipient file: (name, status) pairs), compared by device and inode.
    """

    def __init__(self, path: str | None, what: str, keep: list[tuple[str, os.stat_result]],
                 force: bool) -> None:
        self.file: BinaryIO
        self._target: str | None = None
        self._temporary: str | None = None
        self._anonymous = False
        self._owned = False  # a file we opened (not stdout): closed by commit() and discard()
        self._socket: socket.socket | None = None
        if path is None or path == "-":
            if what == "encrypted data" and sys.stdout.isatty():
                raise CliError("refusing to write encrypted data to a terminal; use -o FILE or"
                               " redirect")
            try:
                out: os.stat_result | None = os.fstat(sys.stdout.fileno())
            except (OSError, ValueError):  # no descriptor (stdout replaced in-process)
                out = None
            if out is not None and stat.S_ISREG(out.st_mode):  # `>> FILE`: not emptied
                refuse_same_file("stdout", out, keep, force, "written to")
            self.file = sys.stdout.buffer
            return
        refuse_folder_name(path)
        try:
            st: os.stat_result | None = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as exc:
            raise CliError(f"cannot write {path}: {exc.strerror}") from None
        if st is not None:
            refuse_same_file(path, st, keep, force, "replaced")
            if stat.S_ISDIR(st.st_mode):
                raise CliError(f"cannot write {path}: it is a directory")
            if not stat.S_ISREG(st.st_mode):
                self._open_special(path, st.st_mode)
                return
            secret = None if force else secret_key_in(path)
            if secret is not None:
                raise CliError(f"{path} {secret}; it would be replaced (--force to do so)")
        self._target = os.path.realpath(path)
        self._open_temporary(path, os.path.dirname(self._target))

    def _open_special(self, path: str, mode: int) -> None:
        """A FIFO, device or socket: opened as it is, never created, truncated or replaced."""
        try:
            if stat.S_ISSOCK(mode):  # connect to it
                import socket

                self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._socket.connect(path)
                self.file = self._socket.makefile("wb")
                self._owned = True
                return
            fd = os.open(path, os.O_WRONLY | getattr(os, "O_NOCTTY", 0)
                         | getattr(os, "O_CLOEXEC", 0))
        except OSError as exc:
            self.discard()
            raise CliError(f"cannot write {path}: {exc.strerror}") from None
        self.file = open(fd, "wb")
        self._owned = True

    def _open_temporary(self, path: str, folder: str) -> None:
        flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
        tmpfile = getattr(os, "O_TMPFILE", 0)
        fd = -1
        if tmpfile and os.path.isdir("/proc/self/fd"):
            try:
                fd = os.open(folder, flags | tmpfile, 0o600)
                self._anonymous = True
            except OSError as exc:
                # no O_TMPFILE in this kernel (EISDIR, EINVAL) or file system (EOPNOTSUPP)
                if exc.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise CliError(f"cannot write {path}: {exc.strerror}") from None
        if fd < 0:
            try:
                fd, self._temporary = create_hidden(folder, flags)
            except OSError as exc:
                raise CliError(f"cannot write {path}: {exc.strerror}") from None
        self.file = open(fd, "wb")
        self._owned = True

    def commit(self) -> None:
        """Flush, and put a temporary file in place of the target."""
        self.file.flush()
        if self._target is None:
            self.discard()  # closes what we opened; there is nothing to remove
            return
        if self._anonymous:  # give the anonymous file a name beside the target, then rename
            folder = os.path.dirname(self._target)
            at = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            try:
                for _ in range(8):
                    name = f".korvix-{os.urandom(6).hex()}.part"
                    try:  # a dir_fd makes this linkat(AT_SYMLINK_FOLLOW), not link()
                        os.link(f"/proc/self/fd/{self.file.fileno()}", name, dst_dir_fd=at,
                                follow_symlinks=True)
                    except FileExistsError:
                        continue
                    self._temporary = os.path.join(folder, name)
                    break
            finally:
                os.close(at)
        self.file.close()
        assert self._temporary is not None
        os.replace(self._temporary, self._target)
        self._temporary = None

    def discard(self) -> None:
        """Close, and remove the temporary file if there is one."""
        try:
            if self._owned:
                self._owned = False
                self.file.close()
            if self._socket is not None:
                self._socket.close()
        except OSError:
            pass
        finally:
            if self._temporary is not None:
                try:
                    os.unlink(self._temporary)
                except OSError:
                    pass
                self._temporary = None


def refuse_folder_name(path: str) -> None:
    """Refuse an output name that ends in a separator: it names a directory, never a file
    (without this check, `-o name/` would create the file `name`)."""
    if path.endswith(("/", os.sep)):
        raise CliError(f"cannot write {path}: it is a directory name (ends with"
                       f" {path[-1]!r}); name a file")


_SECRET_MARKS = (
    (b"-----BEGIN KORVIX IDENTITY-----", "is a korvix identity file"),
    (b"AGE-SECRET-KEY-", "holds an age identity (AGE-SECRET-KEY-…)"),
    (b"PRIVATE KEY-----", "holds a private key (PEM)"),
)
_AGE_PASSPHRASE = b"age-encryption.org/v1\n-> scrypt "  # an age header with a passphrase stanza
_ARMOUR_BEGIN = b"-----BEGIN AGE ENCRYPTED FILE-----"
_SMALL_AGE = 8 << 10  # an age identity file encrypted to a passphrase is a few KiB at most


def secret_key_in(path: str) -> str | None:
    """What secret key the existing file `path` holds, said as the rest of a sentence; None
    for anything else (and for a file too large to be a key file)."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_KEY_FILE + 1)
    except OSError:
        return None  # the write that follows reports what is wrong
    if len(data) > MAX_KEY_FILE:
        return None
    if data[:4] == b"KXPK":
        return "is a korvix wrapped secret key"
    for mark, what in _SECRET_MARKS:
        if mark in data:
            return what
    if len(data) <= _SMALL_AGE:
        head = data.lstrip()
        if head.startswith(_ARMOUR_BEGIN):
            import binascii

            try:
                head = binascii.a2b_base64(b"".join(head.split(b"\n")[1:3]))
            except (binascii.Error, ValueError):
                return None
        if head.startswith(_AGE_PASSPHRASE):
            return "may be an age identity file encrypted to a passphrase (a small age file so"\
                " encrypted)"
    return None


def create_hidden(folder: str, flags: int) -> tuple[int, str]:
    """A new 0600 file `.korvix-*.part` in folder (O_EXCL, retried on a name clash)."""
    for _ in range(8):
        name = os.path.join(folder, f".korvix-{os.urandom(6).hex()}.part")
        try:
            return os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary file name", folder)


def secret_output(output: str | None) -> str | None:
    """The file a secret key goes to, or None for stdout: without -o, only when stdout is
    not a terminal; with -o -, always."""
    if output is not None and output != "-":
        return output
    if output is None and sys.stdout.isatty():
        raise CliError("refusing to print a secret key to the terminal;"
                       " use -o FILE (or -o - to insist)")
    return None


class new_file:
    """Refuse an existing `path` at once (before any passphrase is asked), and report a
    failure of the write in the block as one line."""

    def __init__(self, path: str, command: str) -> None:
        self._exists = CliError(f"{path} already exists; {command} never overwrites a file")
        self._path = path
        refuse_folder_name(path)
        if os.path.lexists(path):
            raise self._exists

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: type[BaseException] | None, exc: BaseException | None,
                 tb: object) -> None:
        if isinstance(exc, FileExistsError):
            raise self._exists from None
        if isinstance(exc, OSError):
            raise CliError(f"cannot write {self._path}: {exc.strerror}") from None


class Nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None
