"""korvix identities: loaded from a key file (asking for the passphrase of a protected one)
and stored by keygen and import."""

from __future__ import annotations

import sys

from _korvix_core import KorvixError

from ._errors import CliError, warn
from ._keyfiles import read_key_file
from ._output import new_file
from ._passphrase import REQUIRE_PASSPHRASE_ENV, existing_passphrase, new_passphrase, passphrase_required, scrypt_cost
from ._recipients import public_key_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .. import keys
    from ._parser import Namespace
else:
    from ._lazy import lazy

    keys = lazy("korvix.keys")

def not_an_identity(text: bytes) -> str | None:
    """What a file that is no identity holds instead, when it is a known kind of key."""
    from .. import _public_keys

    if b"AGE-SECRET-KEY-" in text:
        return "is an age identity: it opens age files, not korvix files"
    if b"OPENSSH PRIVATE KEY" in text:
        return "is an OpenSSH private key; korvix identities hold ML-KEM keys"
    try:
        _public_keys.public_key_from_data(text)
    except (KorvixError, ValueError):
        return None
    return "holds a public key; decrypting needs the identity (the secret key) it belongs to"


def load_identity(path: str, args: Namespace | None = None, text: bytes | None = None
                  ) -> keys.Identity:
    """The identity stored at `path` (whose content is `text` when read already), asking for
    its passphrase when it is protected; the passphrase options and --require-passphrase of
    args apply."""
    if text is None:
        text = read_key_file(path)
    try:
        passphrase = None
        if keys.identity_is_protected(text):
            v1 = not text.lstrip().startswith(b"-----BEGIN KORVIX IDENTITY-----")  # KXPK blob
            convert = f"make it an identity file with 'korvix passphrase {path}'"
            if v1:
                warn(f"{path} is a v1 wrapped key, whose password has no work factor; {convert}")
            passphrase = existing_passphrase(f"Passphrase for {path}: ", args)
            if v1 and not passphrase:
                raise CliError(f"{path}: the empty password does not protect a v1 wrapped key;"
                               f" {convert}")
        elif passphrase_required(args):
            raise CliError(f"{path} is not protected by a passphrase, and --require-passphrase"
                           f" (or {REQUIRE_PASSPHRASE_ENV}) asks for one")
        return keys.load_identity(text, passphrase)
    except keys.PassphraseError as exc:
        raise CliError(f"{path}: {exc}") from None
    except KorvixError as exc:
        problem = not_an_identity(text)
        raise CliError(f"{path} {problem}" if problem else
                       f"{path} is not a usable identity: {exc}") from None


def store_identity(identity: keys.Identity, output: str | None, args: Namespace,
                    command: str) -> None:
    """Write an identity to `output` (mode 0600, never over a file) and its public key to
    stdout; or, for None, the identity to stdout and its public key to stderr. It is
    protected when --passphrase (or a passphrase file or descriptor) is given."""
    protect = args.passphrase or args.passphrase_file is not None or args.passphrase_fd is not None
    if args.cost is not None and not protect:
        raise CliError("--cost applies only with --passphrase")
    cost = scrypt_cost(args) if protect else None
    public = public_key_text(identity.public_key, identity.level)
    if output is None:
        passphrase = new_passphrase(args) if protect else None
        sys.stdout.write(keys.dump_identity(identity, passphrase, cost=cost))
        sys.stderr.write("Public key:\n" + public)
        return
    with new_file(output, command):
        passphrase = new_passphrase(args) if protect else None
        keys.write_identity(output, identity, passphrase, cost=cost)
    sys.stdout.write(public)
