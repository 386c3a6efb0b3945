"""Readers and writers of korvix.files and korvix.age shared between threads: calls take
turns, so together the threads read every byte of the plaintext once, and the blocks they
write are each written once, whole."""

import collections
import io
import random
import string
import struct
import sys
import threading
from typing import NamedTuple

import pytest

import korvix
from helpers import run_threads
from korvix import age, files

THREADS = 4
ROUNDS = 5  # races show in most rounds, not in every one
SHORTEST = 16  # no read(n) is shorter, nor any line but the last
TO_LETTERS = bytes(string.ascii_letters.encode()[i % 52] for i in range(256))


@pytest.fixture(autouse=True)
def frequent_switches(monkeypatch):
    """Threads switch every microsecond or so, and korvix.files opens and seals small batches
    (8 frames of 1000 bytes), each a native call that lets other threads run."""
    monkeypatch.setattr(files, "BATCH_SIZE", 8 * (1000 + files.FRAME_OVERHEAD))
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


@pytest.fixture(scope="module")
def plaintext():
    """Lines of random letters, 16 to 120 and a line break each (the last may be shorter):
    every piece of 16 bytes or more occurs once."""
    rng = random.Random(7)
    letters = rng.randbytes(300_000).translate(TO_LETTERS)
    lines, pos = [], 0
    while pos < len(letters):
        n = rng.randint(SHORTEST, 120)
        lines.append(letters[pos:pos + n] + b"\n")
        pos += n
    return b"".join(lines)


class Format(NamedTuple):
    encrypt: object  # (data) -> the encrypted bytes
    reader: object  # (src, **options) -> a reader
    writer: object  # (dst) -> a writer


@pytest.fixture(scope="module", params=["files", "age", "age armour"])
def fmt(request):
    if request.param == "files":
        kp = korvix.generate_keypair()
        return Format(lambda data: files.encrypt_bytes(data, kp.public_key, chunk_size=1000),
                      lambda src, **kw: files.open_decrypt(src, kp.secret_key, **kw),
                      lambda dst: files.open_encrypt(dst, kp.public_key, chunk_size=1000))
    identity, armor = age.X25519Identity.generate(), request.param == "age armour"
    return Format(lambda data: age.encrypt_bytes(data, [identity.recipient], armor=armor),
                  lambda src, **kw: age.open_decrypt(src, [identity], **kw),
                  lambda dst: age.open_encrypt(dst, [identity.recipient], armor=armor))


def covered(plaintext, pieces):
    """How many leading bytes of `plaintext` the pieces cover, each byte exactly once; fails
    on a piece that is not in the plaintext, a gap (lost data) or an overlap (doubled data).
    A piece of SHORTEST bytes or more occurs at one place only; shorter ones (the rest of a
    line after a read(n), the end of the data) fill the gaps between those, a line each."""
    spans, short = [], collections.Counter()
    for piece in pieces:
        if len(piece) < SHORTEST:
            short[piece] += 1
            continue
        at = plaintext.find(piece)
        assert at >= 0, f"a piece of {len(piece)} bytes that the plaintext does not hold"
        spans.append((at, len(piece)))
    pos = 0

    def fill(end):
        for line in plaintext[pos:end].splitlines(keepends=True):
            assert short[line], f"plaintext lost at byte {pos}"
            short[line] -= 1

    for at, n in sorted(spans):
        assert at >= pos, f"plaintext doubled at byte {at}"
        fill(at)
        pos = at + n
    rest = sum(len(piece) * count for piece, count in short.items())
    fill(pos + rest)
    return pos + rest


def read_some(reader, rng):
    """One read of a random kind: read(n), readinto, readline or the next line."""
    kind = rng.randrange(4)
    if kind == 0:
        return reader.read(rng.randint(SHORTEST, 600))
    if kind == 1:
        buffer = bytearray(rng.randint(SHORTEST, 600))
        return bytes(buffer[:reader.readinto(buffer)])
    if kind == 2:
        return reader.readline()
    return next(reader, b"")


def test_threads_sharing_a_reader_read_each_byte_once(fmt, plaintext):
    blob = fmt.encrypt(plaintext)
    for round in range(ROUNDS):
        reader = fmt.reader(io.BytesIO(blob))
        pieces = [[] for _ in range(THREADS)]

        def job(i):
            rng = random.Random(round * THREADS + i)
            while piece := read_some(reader, rng):
                pieces[i].append(piece)

        run_threads(job, THREADS)
        assert covered(plaintext, [piece for p in pieces for piece in p]) == len(plaintext)
        reader.close()  # the end was verified: nothing more to read


def test_close_while_other_threads_read(fmt, plaintext):
    """A close() waits for the read in progress; later reads refuse or find the verified end,
    and what was read is a whole prefix of the plaintext, each byte once."""
    blob = fmt.encrypt(plaintext)
    for round in range(ROUNDS):
        reader = fmt.reader(io.BytesIO(blob))
        pieces = [[] for _ in range(THREADS)]
        reading = threading.Event()

        def job(i):
            rng = random.Random(round * THREADS + i)
            if i == 0:
                reading.wait()
                reader.close()  # verifies the rest: the data is sound
                return
            try:
                while piece := reader.read(rng.randint(SHORTEST, 200)):
                    pieces[i].append(piece)
                    reading.set()
            except ValueError as exc:
                assert "closed" in str(exc)
            finally:
                reading.set()

        run_threads(job, THREADS)
        assert reader.closed
        covered(plaintext, [piece for p in pieces for piece in p])


def block(i, seq, rng):
    """A self-describing block: thread, sequence number, length, then that many bytes."""
    body = rng.randbytes(rng.randrange(20_000 if seq % 5 == 0 else 3000))
    return struct.pack(">HII", i, seq, len(body)) + body


def blocks_in(data):
    out, pos = [], 0
    while pos < len(data):
        i, seq, n = struct.unpack_from(">HII", data, pos)
        out.append(data[pos:pos + 10 + n])
        pos += 10 + n
    assert pos == len(data)
    return out


def test_threads_sharing_a_writer_write_each_block_once(fmt):
    sink = io.BytesIO()
    writer = fmt.writer(sink)
    written = [[] for _ in range(THREADS)]

    def job(i):
        rng = random.Random(i)
        for seq in range(150):
            data = block(i, seq, rng)
            assert writer.write(data if seq % 2 else bytearray(data)) == len(data)
            written[i].append(data)
            if seq % 37 == 0:
                writer.flush()

    run_threads(job, THREADS)
    writer.close()
    sink.seek(0)
    with fmt.reader(sink) as reader:
        plaintext = reader.read()
    expected = [data for w in written for data in w]
    assert len(plaintext) == sum(map(len, expected))
    assert sorted(blocks_in(plaintext)) == sorted(expected)


def test_a_progress_callback_reading_its_own_reader_is_refused(fmt, plaintext):
    """A call back into the object from inside one of its calls finds it mid-change: refused
    (not a deadlock, nor a chunk handed out twice or lost)."""
    src = io.BytesIO(fmt.encrypt(plaintext))
    reader = fmt.reader(src, progress=lambda done, total: reader.read(1))
    with pytest.raises(RuntimeError, match="reentrant call"):
        reader.read(10)
    reader.abort()


def test_a_destination_writing_to_its_own_writer_is_refused(fmt):
    class Echo(io.BytesIO):
        def write(self, data):
            if writer is not None:
                writer.write(b"echo")
            return super().write(data)

    writer = None
    writer = fmt.writer(Echo())
    with pytest.raises(RuntimeError, match="reentrant call"):
        writer.write(bytes(1 << 20))
    writer.abort()
