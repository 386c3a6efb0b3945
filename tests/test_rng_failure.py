"""Failures of the OS random generator, injected with a preloaded getrandom.

The stub below replaces getrandom for the whole process (LD_PRELOAD). Once
armed through ctypes it counts requests and fails from the n-th one on, so a
test can show which operation asked for randomness and when it stopped.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("cc") is None,
    reason="needs Linux and a C compiler for the preloaded stub")

STUB_SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int armed = 0;
static long fail_from = 1;  /* 1-based index of the first failing request */
static long calls = 0;

void stub_arm(long first_failing) { armed = 1; fail_from = first_failing; calls = 0; }
long stub_calls(void) { return calls; }

ssize_t getrandom(void *buf, size_t len, unsigned int flags) {
    if (armed) {
        calls++;
        if (calls >= fail_from) { errno = EIO; return -1; }
    }
    return syscall(SYS_getrandom, buf, len, flags);
}
"""


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    d = tmp_path_factory.mktemp("rngstub")
    src = d / "stub.c"
    src.write_text(STUB_SOURCE)
    lib = d / "libstub.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(lib), str(src)], check=True)
    return lib


def run_with_stub(stub, body):
    script = textwrap.dedent("""
        import ctypes, os
        import _korvix_core as core
        stub = ctypes.CDLL(os.environ["KORVIX_STUB"])
        stub.stub_calls.restype = ctypes.c_long
        def attempt(first_failing, fn):
            stub.stub_arm(ctypes.c_long(first_failing))
            try:
                fn()
                outcome = "ok"
            except core.KorvixError as exc:
                outcome = type(exc).__name__ + ":" + str(exc)
            n = stub.stub_calls()
            stub.stub_arm(ctypes.c_long(1 << 40))  # disarm: never fails
            print(outcome, n)
    """) + textwrap.dedent(body)
    # Appended to any preload already set (a sanitizer runtime must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(stub)]))
    env = dict(os.environ, LD_PRELOAD=preload, KORVIX_STUB=str(stub), PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")[:-1]


def test_keygen_stops_after_the_first_failed_request(stub):
    lines = run_with_stub(stub, """
        attempt(1, lambda: core.generate_keypair())
        attempt(2, lambda: core.generate_keypair())
        attempt(3, lambda: core.generate_keypair())
    """)
    assert lines == ["RngError:CSPRNG not available 1",
                     "RngError:CSPRNG not available 2",
                     "ok 2"]


def test_encapsulation_and_transit_package_draws(stub):
    lines = run_with_stub(stub, """
        kp = core.generate_keypair()
        attempt(1, lambda: core.encapsulate(kp.public_key))
        attempt(1, lambda: core.encapsulate(kp.public_key[:-1]))       # size first, no draw
        attempt(2, lambda: core.encrypt_hybrid(kp.public_key, b"data"))   # m ok, nonce fails
        attempt(1, lambda: core.encrypt_hybrid(b"", b"data"))            # size first, no draw
        attempt(2, lambda: kp.export_secret_key_raw(b"pw"))              # salt ok, nonce fails
        attempt(1, lambda: core.stream_encryptor_new(kp.public_key, 64))
    """)
    assert lines[0] == "RngError:CSPRNG not available 1"
    assert lines[1] == "InvalidParameterError:encryption key has incorrect size 0"
    assert lines[2] == "RngError:CSPRNG not available 2"
    assert lines[3] == "InvalidParameterError:encryption key has incorrect size 0"
    assert lines[4] == "RngError:CSPRNG not available 2"
    assert lines[5] == "RngError:CSPRNG not available 1"
