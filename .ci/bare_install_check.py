"""What a user with nothing but the korvix wheel gets: run by .ci/bare-install.sh with the
interpreter of a virtual environment that holds the wheel and no other package, from an empty
folder outside the source tree.

1. Every module of the package imports, and nothing outside the standard library is loaded
   (the package has no runtime dependencies).
2. The command line round-trips each format it writes: a korvix file, age to an X25519
   recipient, age to a post-quantum recipient, age to a passphrase, and armoured age.
Exits non-zero, naming what failed, on the first problem.
"""

import importlib
import os
import pathlib
import pkgutil
import subprocess
import sys
import sysconfig

site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
stdlib = set(sys.stdlib_module_names)


def fail(message: str) -> None:
    print(f"bare install: {message}", file=sys.stderr)
    sys.exit(1)


# --- 1. imports -----------------------------------------------------------------------------

before = set(sys.modules)
import korvix  # noqa: E402

where = pathlib.Path(korvix.__file__).resolve()
if site not in where.parents:
    fail(f"korvix comes from {where}, not from the environment's {site}")
names = sorted(m.name for m in pkgutil.walk_packages(korvix.__path__, "korvix."))
for name in names:
    try:
        importlib.import_module(name)
    except Exception as e:  # any failure to import is the finding
        fail(f"import {name}: {type(e).__name__}: {e}")
ours = {"korvix", "_korvix_core", "_korvix_native"}
foreign = sorted({m.split(".")[0] for m in set(sys.modules) - before}
                 - stdlib - ours - {"__main__"})
if foreign:
    fail(f"importing korvix loaded modules from outside the standard library: {foreign}")
print(f"bare install: {len(names) + 1} modules import, standard library only", flush=True)

# --- 2. the command line, each format --------------------------------------------------------

korvix_cmd = [str(pathlib.Path(sys.executable).with_name("korvix"))]
env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "KORVIX_"))}
plaintext = os.urandom(200_000) + b"the end\n"
pathlib.Path("plain").write_bytes(plaintext)


def run(*args: str, passphrase: str | None = None) -> bytes:
    extra = {"KORVIX_PASSPHRASE": passphrase} if passphrase is not None else {}
    done = subprocess.run(korvix_cmd + list(args), env=env | extra, capture_output=True,
                          stdin=subprocess.DEVNULL, check=False)
    if done.returncode != 0:
        fail(f"korvix {' '.join(args)} exited {done.returncode}:\n"
             f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def round_trip(label: str, out: str, encrypt: list[str], decrypt: list[str],
               passphrase: str | None = None, head: bytes | None = None) -> None:
    run("encrypt", "-q", *encrypt, "-o", out, "plain", passphrase=passphrase)
    data = pathlib.Path(out).read_bytes()
    if head is not None and not data.startswith(head):
        fail(f"{label}: the file starts with {data[:40]!r}, not {head!r}")
    run("decrypt", "-q", *decrypt, "-o", out + ".out", out, passphrase=passphrase)
    if pathlib.Path(out + ".out").read_bytes() != plaintext:
        fail(f"{label}: the decrypted file differs from the plaintext")
    print(f"bare install: {label}: round trip ok", flush=True)


pathlib.Path("k.pub").write_bytes(run("keygen", "-o", "k.id"))
round_trip("korvix file", "f.kvx", ["-r", "k.pub"], ["-i", "k.id"], head=b"KORVIX")

pathlib.Path("x.pub").write_bytes(run("keygen", "--age", "--classical", "-o", "x.key"))
round_trip("age, X25519", "x.age", ["-R", "x.pub"], ["-i", "x.key"],
           head=b"age-encryption.org/v1\n-> X25519 ")

pq = run("keygen", "--age", "-o", "pq.key").decode().strip()
round_trip("age, mlkem768x25519", "pq.age", ["-r", pq], ["-i", "pq.key"],
           head=b"age-encryption.org/v1\n-> mlkem768x25519 ")

round_trip("age, passphrase", "p.age", ["-p", "--cost", "16"], [],
           passphrase="correct horse battery staple", head=b"age-encryption.org/v1\n-> scrypt ")

round_trip("age, armoured", "a.age", ["-a", "-r", pq], ["-i", "pq.key"],
           head=b"-----BEGIN AGE ENCRYPTED FILE-----\n")
