"""age-plugin-kvtest: an age plugin (c2sp.org/age-plugin) for the tests, backed by X25519.

Its recipients are ``age1kvtest1…`` (an X25519 public key) and its identities
``AGE-PLUGIN-KVTEST-1…`` (the X25519 secret key). It wraps file keys into ordinary X25519
stanzas, so a native age identity of the same secret opens what it wraps, and unwraps them
again. KVTEST_MODE makes it misbehave, for the client's error paths:

  ask       before its work: a msg, a confirm and a request-secret; refuses unless the secret
            is "1234" and the confirmation "yes"
  grease    first sends a command no client knows, and expects "unsupported"
  die       exits with status 3 after reading its input, saying "boom" on standard error
  hang      never answers
  garbage   answers with a line that is not a stanza
  wrong-key returns a random file key
  error     reports an internal error instead of working
  labels    labels its stanzas "postquantum"
  twice     sends the file key twice
"""

import os
import sys
import time

from korvix import _bech32
from korvix.age._format import Stanza, b64decode, b64encode
from korvix.age._recipients import X25519Identity, X25519Recipient

MODE = os.environ.get("KVTEST_MODE", "")
IN = sys.stdin.buffer
OUT = sys.stdout.buffer


def read_stanza():
    line = IN.readline()
    if not line:
        sys.exit("kvtest: input ended")
    args = tuple(line.decode().rstrip("\n")[3:].split(" "))
    body = b""
    while True:
        part = IN.readline().rstrip(b"\n")
        body += part
        if len(part) < 64:
            break
    return Stanza(args, b64decode(body))


def send(*args, body=b""):
    OUT.write(Stanza(tuple(args), body).encode())
    OUT.flush()


def ask(*args, body=b""):
    send(*args, body=body)
    return read_stanza()


def phase_one():
    stanzas = []
    while (s := read_stanza()).args[0] != "done":
        stanzas.append(s)
    return stanzas


def misbehave():
    if MODE == "die":
        sys.stderr.write("boom\n")
        sys.exit(3)
    if MODE == "hang":
        time.sleep(3600)
    if MODE == "garbage":
        OUT.write(b"hello\n")
        OUT.flush()
        time.sleep(5)
        sys.exit(0)
    if MODE == "error":
        ask("error", "internal", body=b"no hardware key found")
        send("done")
        sys.exit(0)
    if MODE == "grease":
        reply = ask("grease-a-b", "x", body=b"?")
        if reply.args != ("unsupported",):
            sys.exit(f"kvtest: grease answered with {reply.args}")
    if MODE == "ask":
        ask("msg", body=b"touch the key")
        confirmed = ask("confirm", b64encode(b"yes").decode(), b64encode(b"no").decode(), body=b"go on?")
        secret = ask("request-secret", body=b"PIN?")
        if confirmed.args != ("ok", "yes") or secret.args != ("ok",) or secret.body != b"1234":
            ask("error", "internal", body=b"the PIN or the confirmation was refused")
            send("done")
            sys.exit(0)


def secret_of(identity):
    return _bech32.decode("age-plugin-kvtest-", identity.lower(), 32)


def wrap():
    commands = phase_one()
    misbehave()
    keys = [s.body for s in commands if s.args[0] == "wrap-file-key"]
    publics = [_bech32.decode("age1kvtest", s.args[1], 32) for s in commands if s.args[0] == "add-recipient"]
    publics += [X25519Identity(secret_of(s.args[1])).recipient.public_key
                for s in commands if s.args[0] == "add-identity"]
    if MODE == "labels":
        ask("labels", "postquantum")
    for index, key in enumerate(keys):
        for public in publics:
            stanza = X25519Recipient(public)._wrap(key)
            ask("recipient-stanza", str(index), *stanza.args, body=stanza.body)
    send("done")


def unwrap():
    commands = phase_one()
    misbehave()
    identities = [X25519Identity(secret_of(s.args[1])) for s in commands if s.args[0] == "add-identity"]
    found = None
    for s in commands:
        if s.args[0] == "recipient-stanza" and s.args[2] == "X25519":
            stanza = Stanza(s.args[2:], s.body)
            for identity in identities:
                found = found or identity._unwrap(stanza)
    if MODE == "wrong-key":
        found = os.urandom(16)
    if found is not None:
        ask("file-key", "0", body=found)
        if MODE == "twice":
            ask("file-key", "0", body=found)
    send("done")


if __name__ == "__main__":
    machine = sys.argv[1] if len(sys.argv) > 1 else ""
    if machine == "--age-plugin=recipient-v1":
        wrap()
    elif machine == "--age-plugin=identity-v1":
        unwrap()
    else:
        sys.exit(f"kvtest: unknown state machine {machine!r}")
