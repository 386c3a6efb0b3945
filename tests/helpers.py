"""Helpers that several test modules share: reference ML-KEM encodings and sampling written
from FIPS 203, and the small pieces the key and command-line tests build on."""

import contextlib
import hashlib
import os
import stat
import subprocess
import sys
import threading
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import mlkem

import _korvix_core
import korvix
from korvix import SecurityLevel, cli, keys

# --- ML-KEM references (FIPS 203) ------------------------------------------------------------

Q = 3329
SHAKE128_RATE = 168


def raw12(data):
    """The 12-bit fields of a ByteEncode_12 encoding, unreduced (FIPS 203 Algorithm 6)."""
    return [(int.from_bytes(data[i:i + 3], "little") >> s) & 0xFFF
            for i in range(0, len(data), 3) for s in (0, 12)]


def pack12(fields):
    """Pairs of 12-bit fields packed into 3 bytes each: the inverse of raw12."""
    return b"".join((fields[i] | fields[i + 1] << 12).to_bytes(3, "little")
                    for i in range(0, len(fields), 2))


def ref_rej(buf):
    """The fields below q that SampleNTT's rejection keeps from buf, in order."""
    return [v for v in raw12(buf) if v < Q]


def ref_sample_ntt(rho, j, i):
    """FIPS 203 Algorithm 7, SampleNTT(rho || j || i), from hashlib's SHAKE128."""
    kept = ref_rej(hashlib.shake_128(rho + bytes([j, i])).digest(SHAKE128_RATE * 8))
    assert len(kept) >= 256
    return kept[:256]


def ref_cbd(seed, n, eta):
    """FIPS 203 SamplePolyCBD_eta of PRF_eta(seed, n) = SHAKE256(seed || n), mod q."""
    bits = int.from_bytes(hashlib.shake_256(seed + bytes([n])).digest(64 * eta), "little")
    out = []
    for i in range(256):
        x = bin((bits >> (2 * eta * i)) & ((1 << eta) - 1)).count("1")
        y = bin((bits >> (2 * eta * i + eta)) & ((1 << eta) - 1)).count("1")
        out.append((x - y) % Q)
    return out


# --- keys and identity files -----------------------------------------------------------------

LEVEL = {512: SecurityLevel.ML_KEM_512, 768: SecurityLevel.ML_KEM_768,
         1024: SecurityLevel.ML_KEM_1024}
CHEAP = keys.ScryptCost(n=1 << 4, r=1, p=1)  # tests only; the default costs 256 MiB per guess
FAST = keys.ScryptCost(n=1 << 10, r=8, p=1)  # cheap, with the default's r
# The `cryptography` package's ML-KEM private keys by level (it has no ML-KEM-512).
PEER = {768: mlkem.MLKEM768PrivateKey, 1024: mlkem.MLKEM1024PrivateKey}


def seed_of(tag):
    """A fixed 64-byte seed d || z per tag."""
    return hashlib.sha3_512(tag.to_bytes(2, "big")).digest()


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def age_identity_file(path, *identities, mode=0o600):
    """An age identity file at path, one identity per line, with the given mode; its path."""
    path = Path(path)
    path.write_text("".join(f"# public key: {i.recipient}\n{i.to_string()}\n" for i in identities))
    path.chmod(mode)
    return path


# --- backends --------------------------------------------------------------------------------

@contextlib.contextmanager
def forced_backend(primitive, name):
    """Runs the block with the named backend of a dispatched primitive (base/dispatch.hpp) in
    use, then restores the one in use before."""
    import _korvix_testing as t

    before = t.backend(primitive)
    assert t.force_backend(primitive, name)
    try:
        yield
    finally:
        assert t.force_backend(primitive, before)


forced = forced_backend  # the name the AEAD tests use


# --- X25519 points of low order (RFC 7748 section 6.1) ----------------------------------------

_P25519 = 2**255 - 19
# u = 0, 1 and p - 1, the two points of order 8, and p and p + 1 (non-canonical 0 and 1): every
# clamped scalar, a multiple of 8, sends them to 0.
_LOW_ORDER_U = [0, 1, _P25519 - 1,
                325606250916557431795983626356110631294008115727848805560023387167927233504,
                39382357235489614581723060781553021112529911719440698176882885853963445705823,
                _P25519, _P25519 + 1]
X25519_LOW_ORDER = {f"{i}{'+top' if top else ''}": (u | top << 255).to_bytes(32, "little")
                    for i, u in zip(["0", "1", "p-1", "order8a", "order8b", "p", "p+1"], _LOW_ORDER_U)
                    for top in (0, 1)}
"""The 32-byte encodings of those points, with and without the top bit (which X25519 ignores),
by name."""


# --- the command line: in-process runners, and the command in a subprocess -------------------

# The child imports the same korvix as this process (the source tree or the installed package),
# and the same compiled modules: a child run with -S has no site-packages of its own.
PACKAGE_ROOT = str(Path(korvix.__file__).resolve().parent.parent)
NATIVE_ROOT = str(Path(_korvix_core.__file__).resolve().parent)


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVIX_")}
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, NATIVE_ROOT, env.get("PYTHONPATH", "")])
    env.update(extra)
    return env


def korvix_cmd(*args):
    return [sys.executable, "-m", "korvix", *map(str, args)]


def run(*args, env=None, **kw):
    """The command in a new session: no controlling terminal, so nothing can ask on one."""
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(korvix_cmd(*args), env=child_env(**(env or {})), stderr=subprocess.PIPE,
                          start_new_session=True, **kw)


def main_ok(*args):
    assert cli.main([str(a) for a in args]) == 0


def main_fails(capsys, *args):
    capsys.readouterr()
    assert cli.main([str(a) for a in args]) == 1
    err = capsys.readouterr().err
    assert err.startswith("korvix: error: ") and err.count("\n") == 1
    return err


# --- threads -----------------------------------------------------------------------------------

def run_threads(job, count):
    """Runs job(i) in `count` threads started together; re-raises the first failure."""
    barrier = threading.Barrier(count)
    failures = []

    def body(i):
        try:
            barrier.wait()
            job(i)
        except Exception as exc:  # reported below, in the test's thread
            failures.append(exc)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if failures:
        raise failures[0]
