"""korvix.chunked beside cryptography.cobblestone (the `cryptography` package), one run.

1. Whole messages, Cobblestone-128 and -256: our one-call encrypt and decrypt (on the
   default threads) against the peer's encryptor and decryptor fed the whole message,
   1 KiB, 1 MiB and 64 MiB; with --large also 1 GiB into a caller's buffer
   (encrypt_into/decrypt_into, whose peer is update_into).
2. Streaming: update() in 64 KiB pieces, both sides, 64 MiB.
3. Random access: one 4 KiB read at a random offset of a 256 MiB ciphertext in memory
   (open_decrypt once, then seek + read), in microseconds; the peer has no random access,
   so the row compares with decrypting the whole message once.
4. Threads: one 64 MiB message on 1 and on 2 threads, and the speed-up.

Every row: our time, the peer's, their ratio (below 1: we are faster), timed in alternating
batches so that both meet the same contention on a busy machine.

    python3 bench/bench_chunked.py [--quick] [--large]
"""

import os
import pathlib
import random
import sys

from cryptography import cobblestone as peer

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _timing import paired_us  # noqa: E402

from korvix import chunked  # noqa: E402

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
SUITES = {"Cobblestone-128": (16, peer.Cobblestone128Encryptor, peer.Cobblestone128Decryptor,
                              chunked.Cobblestone128Encryptor, chunked.Cobblestone128Decryptor),
          "Cobblestone-256": (32, peer.Cobblestone256Encryptor, peer.Cobblestone256Decryptor,
                              chunked.Cobblestone256Encryptor, chunked.Cobblestone256Decryptor)}


def header(title):
    print(f"\n{title:<44} {'korvix us':>10} {'peer us':>10} {'ratio':>8}")


def show(name, ours, theirs, unit_bytes=0):
    rate = f"   {unit_bytes / ours:8.0f} MB/s" if unit_bytes else ""
    print(f"{name:<44} {ours:>10.1f} {theirs:>10.1f} {ours / theirs:>8.2f}{rate}", flush=True)


def peer_whole(cls, key, data):
    def run():
        ctx = cls(key, b"")
        ctx.update(data)
        ctx.finalize()
    return run


def peer_into(cls, key, data, buf):
    def run():
        ctx = cls(key, b"")
        n = ctx.update_into(data, buf)
        ctx.finalize()
        return n
    return run


def whole_messages(quick, large):
    sizes = [(KiB, "1 KiB"), (MiB, "1 MiB")] + ([] if quick else [(64 * MiB, "64 MiB")])
    for suite, (klen, penc, pdec, _, _) in SUITES.items():
        header(f"{suite}, whole messages")
        key = os.urandom(klen)
        for size, label in sizes:
            data = os.urandom(size)
            ct = chunked.encrypt(key, data)
            rounds = 3 if size >= 64 * MiB else 15
            a, b = paired_us(lambda: chunked.encrypt(key, data), peer_whole(penc, key, data),
                             rounds=rounds)
            show(f"encrypt {label}", a, b, size)
            a, b = paired_us(lambda: chunked.decrypt(key, ct), peer_whole(pdec, key, ct),
                             rounds=rounds)
            show(f"decrypt {label}", a, b, size)
            del data, ct
        if large:
            data = bytes(GiB)
            out = bytearray(chunked.ciphertext_size(GiB) + 64 * KiB)
            a, b = paired_us(lambda: chunked.encrypt_into(key, data, out),
                             peer_into(penc, key, data, out), rounds=2)
            show("encrypt_into 1 GiB (caller's buffer)", a, b, GiB)
            ct = bytes(out[:chunked.ciphertext_size(GiB)])
            plain = bytearray(GiB + 64 * KiB)
            a, b = paired_us(lambda: chunked.decrypt_into(key, ct, plain),
                             peer_into(pdec, key, ct, plain), rounds=2)
            show("decrypt_into 1 GiB (caller's buffer)", a, b, GiB)
            del data, out, ct, plain


def streaming(quick):
    size = 8 * MiB if quick else 64 * MiB
    header(f"streaming, update() in 64 KiB pieces, {size // MiB} MiB")
    data = os.urandom(size)
    pieces = [memoryview(data)[i:i + 64 * KiB] for i in range(0, size, 64 * KiB)]
    for suite, (klen, penc, pdec, oenc, odec) in SUITES.items():
        key = os.urandom(klen)
        ct = chunked.encrypt(key, data)
        cts = [ct[i:i + 64 * KiB] for i in range(0, len(ct), 64 * KiB)]

        def feed(cls, parts, peer_side):
            def run():
                ctx = cls(key, b"") if peer_side else cls(key)
                for p in parts:
                    ctx.update(p)
                ctx.finalize()
            return run

        a, b = paired_us(feed(oenc, pieces, False), feed(penc, pieces, True), rounds=3)
        show(f"{suite} encrypt", a, b, size)
        a, b = paired_us(feed(odec, cts, False), feed(pdec, cts, True), rounds=3)
        show(f"{suite} decrypt", a, b, size)


def random_access(quick):
    size = 32 * MiB if quick else 256 * MiB
    header(f"random 4 KiB read, {size // MiB} MiB message (peer: whole decrypt)")
    key = os.urandom(16)
    data = os.urandom(size)
    ct = chunked.encrypt(key, data)
    del data
    rng = random.Random(1)
    reader = chunked.open_decrypt(ct, key)

    def read4k():
        reader.seek(rng.randrange(size - 4 * KiB))
        reader.read(4 * KiB)

    a, b = paired_us(read4k, peer_whole(peer.Cobblestone128Decryptor, key, ct), rounds=3)
    show("read 4 KiB at a random offset", a, b)
    reader.close()


def threads(quick):
    size = 16 * MiB if quick else 64 * MiB
    header(f"one {size // MiB} MiB message: 2 threads (ours) vs 1 thread (ours)")
    key = os.urandom(16)
    data = os.urandom(size)
    ct = chunked.encrypt(key, data)
    out = bytearray(len(ct))
    plain = bytearray(size)
    for name, two, one in [
        ("encrypt", lambda: chunked.encrypt(key, data, threads=2),
         lambda: chunked.encrypt(key, data, threads=1)),
        ("encrypt_into", lambda: chunked.encrypt_into(key, data, out, threads=2),
         lambda: chunked.encrypt_into(key, data, out, threads=1)),
        ("decrypt", lambda: chunked.decrypt(key, ct, threads=2),
         lambda: chunked.decrypt(key, ct, threads=1)),
        ("decrypt_into", lambda: chunked.decrypt_into(key, ct, plain, threads=2),
         lambda: chunked.decrypt_into(key, ct, plain, threads=1)),
    ]:
        a, b = paired_us(two, one, rounds=5)
        show(f"{name}: 2 threads | 1 thread  (speed-up {b / a:.2f}x)", a, b, size)


def main():
    quick, large = "--quick" in sys.argv, "--large" in sys.argv
    print(f"CPUs: {os.cpu_count()}; ratio = korvix / peer (threads: 2 threads / 1 thread)")
    whole_messages(quick, large)
    streaming(quick)
    random_access(quick)
    threads(quick)


if __name__ == "__main__":
    main()
