"""Start-up and file throughput of the korvix command.

1. Start-up: one `korvix` run (--help, pubkey, keygen, a 1 KiB encrypt and decrypt, in
   korvix's format and in age's with an X25519 and a post-quantum recipient) beside
   `python -c pass` started the same way, and the `age` binary's 1 KiB encrypt and decrypt
   when it is installed: the median of interleaved runs of the wall time
   and of the CPU time (user + system, which a busy shared machine disturbs less), and
   the difference to Python. The command is started as the installed `korvix` script
   starts it (import korvix.cli, call main), so it works from a source tree too
   (PYTHONPATH=python:build-dev); the package is byte-compiled first and the children may
   use the bytecode whatever PYTHONDONTWRITEBYTECODE says, as an installed package would.
   The table is printed twice: with the interpreter's site packages (what a user gets,
   including whatever .pth files the site runs), and with -S, which leaves korvix's cost.
2. File throughput: `korvix encrypt`/`decrypt` file to file, korvix.files.encrypt_file /
   decrypt_file between open files, and a plain Python copy loop (64 KiB reads and writes)
   over the same file, in MiB/s, with the ratio to the copy loop.

    python3 bench/bench_cli.py [--size MIB] [--runs N]
"""

import argparse
import compileall
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvix
from korvix import age, files, keys

ENTRY = "import sys; from korvix.cli import main; sys.exit(main())"
MIB = 1 << 20


ENV = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}


def timed(argv, stdin=None):
    """(wall, CPU) seconds of one run of argv."""
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as src:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(argv, stdin=src, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, env=ENV)
        wall = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def startup_table(folder, runs, flags):
    py = [sys.executable, *flags]
    ident, pub, small = folder / "id.txt", folder / "id.pub", folder / "1k"
    sealed = folder / "1k.kvx"
    age_id, age_pub, age_pq = folder / "age.txt", (folder / "age.pub").read_text().strip(), \
        (folder / "age-pq.pub").read_text().strip()
    cases = {
        "python -c pass": (py + ["-c", "pass"], None),
        "korvix --help": (py + ["-c", ENTRY, "--help"], None),
        "korvix pubkey": (py + ["-c", ENTRY, "pubkey", ident], None),
        "korvix keygen -o -": (py + ["-c", ENTRY, "keygen", "-o", "-"], None),
        "korvix encrypt 1 KiB": (py + ["-c", ENTRY, "encrypt", "-r", pub], small),
        "korvix decrypt 1 KiB": (py + ["-c", ENTRY, "decrypt", "-i", ident], sealed),
        "korvix age encrypt 1 KiB": (py + ["-c", ENTRY, "encrypt", "-r", age_pub], small),
        "korvix age encrypt, pq": (py + ["-c", ENTRY, "encrypt", "-r", age_pq], small),
        "korvix age decrypt 1 KiB": (py + ["-c", ENTRY, "decrypt", "-i", age_id],
                                     folder / "1k.age"),
    }
    binary = shutil.which("age")
    if binary is not None:  # the peer, not a Python: its "over python" is its own cost
        cases["age encrypt 1 KiB"] = ([binary, "-r", age_pub], small)
        cases["age decrypt 1 KiB"] = ([binary, "-d", "-i", age_id], folder / "1k.age")
    times = {name: [] for name in cases}
    for _ in range(runs):  # interleaved, so that a busy moment hits every row alike
        for name, (argv, stdin) in cases.items():
            times[name].append(timed(argv, stdin))
    wall = {name: statistics.median(t[0] for t in ts) * 1e3 for name, ts in times.items()}
    cpu = {name: statistics.median(t[1] for t in ts) * 1e3 for name, ts in times.items()}
    title = "python " + " ".join(flags) if flags else "python"
    print(f"\nstart-up ({title}), ms, median of {runs} runs")
    print(f"{'command':<24} {'wall':>8} {'over python':>12} {'CPU':>8} {'over python':>12}")
    for name in cases:
        print(f"{name:<24} {wall[name]:>8.1f} {wall[name] - wall['python -c pass']:>12.1f}"
              f" {cpu[name]:>8.1f} {cpu[name] - cpu['python -c pass']:>12.1f}")


def copy_loop(src, dst):
    with open(src, "rb") as f, open(dst, "wb") as g:
        while chunk := f.read(64 << 10):
            g.write(chunk)


def file_to_file(api, src, dst, key):
    """A call of korvix.files' encrypt_file or decrypt_file between two open files (an
    Identity serves as either key)."""
    def run():
        with open(src, "rb") as f, open(dst, "wb") as g:
            api(f, g, key)
    return run


def throughput_table(folder, size_mib, runs):
    data_path, enc_path, out_path = folder / "data", folder / "data.kvx", folder / "data.out"
    data_path.write_bytes(os.urandom(size_mib * MIB))
    ident = keys.read_identity(folder / "id.txt")
    cli = [sys.executable, "-c", ENTRY]

    rows = {
        "copy loop (64 KiB)": lambda: copy_loop(data_path, out_path),
        "korvix.files encrypt_file": file_to_file(files.encrypt_file, data_path, enc_path, ident),
        "korvix.files decrypt_file": file_to_file(files.decrypt_file, enc_path, out_path, ident),
        "korvix encrypt -o": lambda: subprocess.run(
            cli + ["encrypt", "-r", folder / "id.pub", "-o", enc_path, data_path], check=True),
        "korvix decrypt -o": lambda: subprocess.run(
            cli + ["decrypt", "-i", folder / "id.txt", "-o", out_path, enc_path], check=True),
    }
    best = {name: float("inf") for name in rows}
    for _ in range(runs):
        for name, fn in rows.items():
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    assert out_path.read_bytes() == data_path.read_bytes()
    base = size_mib / best["copy loop (64 KiB)"]
    print(f"\nfile to file, {size_mib} MiB, MiB/s (best of {runs}); ratio to the copy loop")
    print(f"{'':<28} {'MiB/s':>8} {'ratio':>6}")
    for name, t in best.items():
        rate = size_mib / t
        print(f"{name:<28} {rate:>8.0f} {rate / base:>6.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64, help="MiB for the throughput table")
    parser.add_argument("--runs", type=int, default=15, help="runs per start-up row")
    args = parser.parse_args()
    print(f"korvix {korvix.__version__} from {os.path.dirname(korvix.__file__)},"
          f" Python {sys.version.split()[0]}")
    compileall.compile_dir(os.path.dirname(korvix.__file__), quiet=1)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        identity = keys.generate_identity()
        keys.write_identity(folder / "id.txt", identity)
        (folder / "id.pub").write_text(korvix.serialize_public_key(identity.public_key) + "\n")
        (folder / "1k").write_bytes(os.urandom(1024))
        (folder / "1k.kvx").write_bytes(files.encrypt_bytes((folder / "1k").read_bytes(),
                                                             identity.public_key))
        classical, hybrid = age.X25519Identity.generate(), age.HybridIdentity.generate()
        (folder / "age.txt").write_text(classical.to_string() + "\n")
        (folder / "age.txt").chmod(0o600)
        (folder / "age.pub").write_text(f"{classical.recipient}\n")
        (folder / "age-pq.pub").write_text(f"{hybrid.recipient}\n")
        (folder / "1k.age").write_bytes(age.encrypt_bytes((folder / "1k").read_bytes(),
                                                          classical.recipient))
        startup_table(folder, args.runs, [])
        startup_table(folder, args.runs, ["-S"])
        throughput_table(folder, args.size, 3)


if __name__ == "__main__":
    main()
