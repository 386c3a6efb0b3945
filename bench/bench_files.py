"""Throughput and memory of korvix.files and the korvix command.

1. korvix.files beside a bare StreamEncryptorHandle / StreamDecryptorHandle loop over the
   same in-memory source, at 64 KiB (the default), 256 KiB and 1 MiB chunks; ratio = files
   API throughput / raw loop throughput (target at 1 MiB: >= 0.85).
2. The korvix command, file to file, beside korvix.files on the same files.
3. Peak memory (VmHWM of a fresh process, ru_maxrss of each pipeline stage) of a 1 GiB
   round trip generated on the fly and never written to disk.

    python3 bench/bench_files.py
"""

import io
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import _timing  # noqa: E402, F401 (applies KORVIX_BENCH_BACKENDS, prints the backends)
from _timing import best_in_turns  # noqa: E402

import korvix  # noqa: E402
from korvix import files  # noqa: E402

TOTAL = 128 << 20
REPEATS = 7  # the best of several interleaved runs: the machine is shared
MIB = 1 << 20


class Null:
    def write(self, data):
        return len(data)


def best(*fns):
    """The best time of each function over REPEATS rounds, the functions taking turns."""
    return best_in_turns(*fns, rounds=REPEATS)


def raw_encrypt(kp, data, cs):
    src, sink = io.BytesIO(data), Null()
    header, enc = korvix.stream_encryptor_new(kp.public_key, cs, kp.level)
    sink.write(header)
    while chunk := src.read(cs):
        sink.write(enc.encrypt_chunk(chunk))
    sink.write(enc.finalize())


def raw_decrypt(kp, blob, header_size):
    """The hand-written loop without its safety checks: a floor for the files API."""
    src, sink = io.BytesIO(blob), Null()
    dec = korvix.stream_decryptor_from_header(src.read(header_size), kp.secret_key, kp.level)
    while True:
        (n,) = struct.unpack(">I", src.read(4))
        ct, tag = src.read(n), src.read(16)
        if not n:
            dec.process_eof(tag)
            break
        sink.write(dec.decrypt_chunk(ct, tag))
    dec.finalize()


def api_table(kp):
    data = os.urandom(TOTAL)
    print(f"korvix.files vs a raw handle loop, {TOTAL // MIB} MiB in memory, MB/s (best of {REPEATS})")
    print(f"{'chunk':<8} {'enc files':>10} {'enc raw':>10} {'ratio':>6}"
          f" {'dec files':>10} {'dec raw':>10} {'ratio':>6}")
    for cs, label in ((64 << 10, "64 KiB"), (256 << 10, "256 KiB"), (MIB, "1 MiB")):
        blob = files.encrypt_bytes(data, kp.public_key, chunk_size=cs)
        raw_blob = blob[8:]
        times = best(
            lambda: files.encrypt_file(io.BytesIO(data), Null(), kp.public_key, chunk_size=cs),
            lambda: raw_encrypt(kp, data, cs),
            lambda: files.decrypt_file(io.BytesIO(blob), Null(), kp.secret_key),
            lambda: raw_decrypt(kp, raw_blob, 1088 + 16))
        mbs = [TOTAL / t / 1e6 for t in times]
        print(f"{label:<8} {mbs[0]:>10.0f} {mbs[1]:>10.0f} {mbs[0] / mbs[1]:>6.2f}"
              f" {mbs[2]:>10.0f} {mbs[3]:>10.0f} {mbs[2] / mbs[3]:>6.2f}")
        del blob, raw_blob
    # At 1 KiB chunks the per-frame Python work shows through the AES-GCM time.
    small, cs = data[:8 << 20], 1024
    blob = files.encrypt_bytes(small, kp.public_key, chunk_size=cs)
    times = best(
        lambda: files.encrypt_file(io.BytesIO(small), Null(), kp.public_key, chunk_size=cs),
        lambda: raw_encrypt(kp, small, cs),
        lambda: files.decrypt_file(io.BytesIO(blob), Null(), kp.secret_key),
        lambda: raw_decrypt(kp, blob[8:], 1088 + 16))
    us = [t / (len(small) // cs) * 1e6 for t in times]
    print(f"per frame at 1 KiB chunks, µs: encrypt {us[0]:.2f} files vs {us[1]:.2f} raw,"
          f" decrypt {us[2]:.2f} files vs {us[3]:.2f} raw")


def korvix_cmd(*args):
    return [sys.executable, "-m", "korvix", *map(str, args)]


def cli_table(kp, folder):
    identity = folder / "id.txt"
    korvix.keys.write_identity(identity, korvix.keys.identity_from_secret_key(kp.secret_key))
    pub = folder / "id.pub"
    pub.write_text(kp.public_key_pem())
    plain, sealed, out = folder / "plain", folder / "plain.kvx", folder / "out"
    with open(plain, "wb") as f:
        for _ in range(TOTAL // MIB):
            f.write(os.urandom(MIB))

    def api_enc():
        with open(plain, "rb") as src, open(sealed, "wb") as dst:
            files.encrypt_file(src, dst, kp.public_key)

    def api_dec():
        with open(sealed, "rb") as src, open(out, "wb") as dst:
            files.decrypt_file(src, dst, kp.secret_key)

    (startup,) = best(lambda: subprocess.run(korvix_cmd("pubkey", identity), check=True,
                                             capture_output=True))
    rows = [
        ("encrypt", *best(lambda: subprocess.run(korvix_cmd("encrypt", "-r", pub, "-o", sealed, plain),
                                                 check=True), api_enc)),
        ("decrypt", *best(lambda: subprocess.run(korvix_cmd("decrypt", "-i", identity, "-o", out, sealed),
                                                 check=True), api_dec)),
    ]
    print(f"\nkorvix command vs korvix.files, {TOTAL // MIB} MiB file to file in {folder}, MB/s")
    print(f"(start-up: `korvix pubkey` takes {startup * 1000:.0f} ms; the third column leaves it out)")
    print(f"{'':<8} {'command':>10} {'- start-up':>10} {'files API':>10} {'ratio':>6}")
    for name, t_cli, t_api in rows:
        net = max(t_cli - startup, 1e-9)
        print(f"{name:<8} {TOTAL / t_cli / 1e6:>10.0f} {TOTAL / net / 1e6:>10.0f}"
              f" {TOTAL / t_api / 1e6:>10.0f} {t_api / net:>6.2f}")


GENERATE = r"""
import os, sys, zlib
block, crc = os.urandom(1 << 20), 0
for _ in range(int(sys.argv[1]) >> 20):
    sys.stdout.buffer.write(block)
    crc = zlib.crc32(block, crc)
sys.stderr.write(f"{crc}\n")
"""

CHECK = r"""
import sys, zlib
crc, n = 0, 0
while data := sys.stdin.buffer.read(1 << 20):
    crc, n = zlib.crc32(data, crc), n + len(data)
print(crc, n)
"""

# A 1 GiB round trip inside one fresh process: a writer thread encrypts generated data into
# a pipe, the main thread decrypts from it. VmHWM is the process's peak resident set.
IN_PROCESS = r"""
import os, sys, threading, zlib, korvix
from korvix import files

class Generated:
    def __init__(self, total):
        self.block, self.left, self.crc = os.urandom(1 << 20), total, 0
    def read(self, n):
        data = self.block[:min(n, self.left)]
        self.left -= len(data)
        self.crc = zlib.crc32(data, self.crc)
        return data

class Check:
    crc = size = 0
    def write(self, data):
        self.crc, self.size = zlib.crc32(data, self.crc), self.size + len(data)

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field))

chunk_size, total = int(sys.argv[1]), 1 << 30
kp = korvix.generate_keypair()
r, w = os.pipe()
source, check = Generated(total), Check()
before = status("VmRSS:")
def produce():
    with os.fdopen(w, "wb") as sink:
        files.encrypt_file(source, sink, kp.public_key, chunk_size=chunk_size)
thread = threading.Thread(target=produce)
thread.start()
with os.fdopen(r, "rb") as src:
    files.decrypt_file(src, check, kp.secret_key)
thread.join()
assert (check.crc, check.size) == (source.crc, total)
print(before, status("VmHWM:"))
"""


# The command as `python -m korvix` runs it, then its VmHWM written to a file. (ru_maxrss
# would not do: Linux carries it over from the forking parent through exec.)
MEASURED = r"""
import sys
from korvix.cli import main
status = main(sys.argv[2:])
with open("/proc/self/status") as f:
    peak = next(line.split()[1] for line in f if line.startswith("VmHWM:"))
with open(sys.argv[1], "w") as f:
    f.write(peak)
sys.exit(status)
"""


def measured_cmd(peak_file, *args):
    return [sys.executable, "-c", MEASURED, str(peak_file), *map(str, args)]


def memory_table(folder):
    print("\nPeak memory of a 1 GiB round trip generated on the fly (never on disk)")
    for cs, label in ((64 << 10, "64 KiB"), (MIB, "1 MiB")):
        out = subprocess.run([sys.executable, "-c", IN_PROCESS, str(cs)], check=True,
                             capture_output=True, text=True).stdout.split()
        before, peak = (int(x) for x in out)
        print(f"  files API, one process, chunk {label}: RSS {before / 1024:.1f} MiB before,"
              f" peak {peak / 1024:.1f} MiB (+{(peak - before) / 1024:.1f} MiB"
              f" = {(peak - before) * 1024 / cs:.1f} chunks)")

    identity, pub = folder / "id.txt", folder / "id.pub"
    t0 = time.perf_counter()
    gen = subprocess.Popen([sys.executable, "-c", GENERATE, str(1 << 30)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    enc_peak, dec_peak = folder / "enc.peak", folder / "dec.peak"
    enc = subprocess.Popen(measured_cmd(enc_peak, "encrypt", "-r", pub), stdin=gen.stdout,
                           stdout=subprocess.PIPE)
    dec = subprocess.Popen(measured_cmd(dec_peak, "decrypt", "-i", identity), stdin=enc.stdout,
                           stdout=subprocess.PIPE)
    chk = subprocess.Popen([sys.executable, "-c", CHECK], stdin=dec.stdout,
                           stdout=subprocess.PIPE, text=True)
    gen.stdout.close(), enc.stdout.close(), dec.stdout.close()
    crc, size = chk.communicate()[0].split()
    assert enc.wait() == 0 and dec.wait() == 0
    expected = gen.stderr.read().strip()
    gen.wait()
    elapsed = time.perf_counter() - t0
    assert crc.encode() == expected and int(size) == 1 << 30
    print(f"  command pipeline generate | korvix encrypt | korvix decrypt | check:"
          f" {elapsed:.1f} s ({(1 << 30) / elapsed / 1e6:.0f} MB/s end to end)")
    print(f"    peak RSS (VmHWM): korvix encrypt {int(enc_peak.read_text()) / 1024:.1f} MiB,"
          f" korvix decrypt {int(dec_peak.read_text()) / 1024:.1f} MiB")


def main():
    kp = korvix.generate_keypair()
    api_table(kp)
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        folder = Path(tmp)
        cli_table(kp, folder)
        memory_table(folder)


if __name__ == "__main__":
    import korvix.keys  # noqa: F401  (identity files for the command runs)
    main()
