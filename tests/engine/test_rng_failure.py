"""The OS random generator under injected faults, through a preloaded stub.

The engine reaches getrandom through syscall(2), so the stub below overrides
`syscall` for the whole process (LD_PRELOAD, appended to any preload already
set) and, for the /dev/urandom fallback, `open`. It is armed through ctypes
once the interpreter has started, in one of three modes:

- fail: getrandom requests succeed until the n-th, which fails with EIO;
- missing: getrandom answers ENOSYS, as on kernels before 3.17, so the
  engine must read /dev/urandom; optionally opening that device fails too;
- pattern: every other getrandom call is interrupted (EINTR) and the others
  return at most a few bytes of a known counting sequence, so the engine has
  to resume both kinds of short read to assemble its seeds.
"""

import os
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
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum { PASS, FAIL, MISSING, PATTERN };
static int mode = PASS;
static long fail_from = 1;      /* 1-based index of the first failing request */
static long calls = 0;          /* getrandom calls since arming */
static int urandom_blocked = 0;
static long urandom_opens = 0;
static size_t max_per_call = 0;
static unsigned char next_byte = 0;

void stub_fail_from(long first_failing) { mode = FAIL; fail_from = first_failing; calls = 0; }
void stub_missing(int block_urandom) {
    mode = MISSING; urandom_blocked = block_urandom; calls = 0; urandom_opens = 0;
}
void stub_pattern(long per_call) { mode = PATTERN; max_per_call = per_call; next_byte = 0; calls = 0; }
void stub_disarm(void) { mode = PASS; }
long stub_calls(void) { return calls; }
long stub_urandom_opens(void) { return urandom_opens; }

long syscall(long number, ...) {
    long a[6];
    va_list ap;
    va_start(ap, number);
    for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_getrandom && mode != PASS) {
        calls++;
        if (mode == FAIL && calls >= fail_from) { errno = EIO; return -1; }
        if (mode == MISSING) { errno = ENOSYS; return -1; }
        if (mode == PATTERN) {
            if (calls % 2 == 1) { errno = EINTR; return -1; }
            unsigned char *p = (unsigned char *)a[0];
            size_t n = (size_t)a[1] < max_per_call ? (size_t)a[1] : max_per_call;
            for (size_t i = 0; i < n; i++) p[i] = next_byte++;
            return (long)n;
        }
    }
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

static int open_via(const char *name, const char *path, int flags, va_list ap) {
    mode_t m = (flags & O_CREAT) ? (mode_t)va_arg(ap, int) : 0;
    if (mode == MISSING && strcmp(path, "/dev/urandom") == 0) {
        urandom_opens++;
        if (urandom_blocked) { errno = ENOENT; return -1; }
    }
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    return real(path, flags, m);
}

int open(const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags);
    int fd = open_via("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...) {
    va_list ap; va_start(ap, flags);
    int fd = open_via("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
"""


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    d = tmp_path_factory.mktemp("rngstub")
    src = d / "stub.c"
    src.write_text(STUB_SOURCE)
    lib = d / "libstub.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(lib), str(src), "-ldl"],
                   check=True)
    return lib


def run_with_stub(stub, body):
    script = textwrap.dedent("""
        import ctypes, os
        import _korvix_core as core
        stub = ctypes.CDLL(os.environ["KORVIX_STUB"])
        stub.stub_calls.restype = ctypes.c_long
        stub.stub_urandom_opens.restype = ctypes.c_long
        def outcome_of(fn):
            try:
                fn()
                return "ok"
            except core.KorvixError as exc:
                return type(exc).__name__ + ":" + str(exc)
        def attempt(first_failing, fn):
            stub.stub_fail_from(ctypes.c_long(first_failing))
            outcome = outcome_of(fn)
            stub.stub_disarm()
            print(outcome, stub.stub_calls())
    """) + textwrap.dedent(body)
    preload = os.pathsep.join(p for p in (os.environ.get("LD_PRELOAD"), str(stub)) if p)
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


@pytest.mark.parametrize("per_call", [1, 5, 31])
def test_interrupted_and_short_reads_are_resumed(stub, per_call):
    # d and z are drawn in that order, so with a counting generator the pair
    # must equal the deterministic key pair from d = 0..31 and z = 32..63.
    lines = run_with_stub(stub, f"""
        stub.stub_pattern(ctypes.c_long({per_call}))
        kp = core.generate_keypair()
        stub.stub_disarm()
        ref = core.generate_keypair_deterministic(bytes(range(32)), bytes(range(32, 64)))
        print(kp.secret_key == ref.secret_key and kp.public_key == ref.public_key)
        print(stub.stub_calls())
    """)
    successful = -(-32 // per_call) * 2
    assert lines == ["True", str(2 * successful)]


def test_without_getrandom_dev_urandom_serves_and_its_absence_fails(stub):
    lines = run_with_stub(stub, """
        stub.stub_missing(0)
        a, b = core.generate_keypair(), core.generate_keypair()
        print(a.secret_key != b.secret_key, stub.stub_urandom_opens())
        stub.stub_missing(1)
        print(outcome_of(core.generate_keypair), stub.stub_urandom_opens())
        stub.stub_disarm()
    """)
    assert lines == ["True 4", "RngError:CSPRNG not available 1"]
