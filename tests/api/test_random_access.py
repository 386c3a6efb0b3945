"""Seekable readers of age and korvix files: reads anywhere give the plaintext, open only
the chunks they touch, fail only where the data is damaged, and never report an end that
has not verified; real consumers (pyarrow's Parquet reader, zipfile) read through them."""

import io
import mmap
import os
import random
import struct
import sys
import threading
import zipfile
from typing import NamedTuple

import pytest

import korvix
from helpers import run_threads
from korvix import age, files

C = 64 << 10  # the plaintext chunk of both formats here
SIZE = 3 * (1 << 20) + 1000  # 49 chunks, the last one short
# Every 8-byte word holds its own offset: a piece of 8 or more bytes shows where it is from.
PLAIN = b"".join(struct.pack(">Q", i) for i in range(0, SIZE, 8))[:SIZE]


class Format(NamedTuple):
    encrypt: object  # (data) -> the encrypted file
    blob: bytes  # PLAIN encrypted
    open: object  # (source) -> a reader
    overhead: int  # ciphertext bytes per chunk beyond its plaintext
    trailer: int  # bytes after the last chunk (the end marker)
    damaged: type  # what a read of an altered chunk raises
    cut: type  # what a read of the end of a cut file raises

    def chunk_at(self, k):
        """Where chunk k starts in the file."""
        frames = -(-SIZE // C)
        start = len(self.blob) - SIZE - frames * self.overhead - self.trailer
        return start + k * (C + self.overhead)


@pytest.fixture(scope="module", params=["age X25519", "age passphrase", "files"])
def fmt(request):
    if request.param == "files":
        kp = korvix.generate_keypair()
        encrypt = lambda data: files.encrypt_bytes(data, kp.public_key)  # noqa: E731
        return Format(encrypt, encrypt(PLAIN), lambda src: files.open_decrypt(src, kp.secret_key),
                      files.FRAME_OVERHEAD, files.FRAME_OVERHEAD, files.AlteredDataError,
                      files.FormatError)
    if request.param == "age X25519":
        identity = age.X25519Identity.generate()
        recipient = identity.recipient
    else:
        identity = age.ScryptIdentity("correct horse")
        recipient = age.ScryptRecipient("correct horse", work_factor=4)
    encrypt = lambda data: age.encrypt_bytes(data, [recipient])  # noqa: E731
    return Format(encrypt, encrypt(PLAIN), lambda src: age.open_decrypt(src, identity),
                  16, 0, age.PayloadError, age.PayloadError)


@pytest.fixture(params=["path", "file", "BytesIO", "bytes", "mmap"])
def source_of(request, tmp_path):
    """A function giving `blob` as the kind of source a test runs with."""
    opened = []

    def make(blob):
        path = tmp_path / "data.enc"
        path.write_bytes(blob)
        if request.param == "path":
            return path
        if request.param == "bytes":
            return blob
        if request.param == "BytesIO":
            return io.BytesIO(blob)
        file = open(path, "rb")
        opened.append(file)
        if request.param == "file":
            return file
        view = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        opened.append(view)
        return view

    yield make
    for item in reversed(opened):
        item.close()


class Counting(io.BytesIO):
    """A seekable source without a descriptor that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.count = 0

    def read(self, size=-1):
        data = super().read(size)
        self.count += len(data)
        return data

    def readinto(self, buffer):
        n = super().readinto(buffer)
        self.count += n
        return n


CASES = [  # (offset, size)
    (0, 0), (0, 1), (0, C), (C - 1, 2), (C, C), (C + 1, 2 * C), (7 * C - 3, 10),
    (SIZE - 1000, 1000), (SIZE - 1001, 2), (SIZE - 1, 1), (SIZE - 1, 100), (SIZE, 1),
    (SIZE + 10, 5), (100, 0), (0, SIZE + 1),
]


def test_reads_anywhere_give_the_plaintext(fmt, source_of):
    with fmt.open(source_of(fmt.blob)) as reader:
        assert reader.seekable()
        for offset, size in CASES:
            assert reader.seek(offset) == offset
            assert reader.read(size) == PLAIN[offset:offset + size], (offset, size)
            buffer = bytearray(size)
            reader.seek(offset)
            got = reader.readinto(buffer)
            assert buffer[:got] == PLAIN[offset:offset + size], (offset, size)
            assert reader.tell() == min(offset + size, max(SIZE, offset))
        assert reader.size() == SIZE
        assert reader.seek(-5, io.SEEK_END) == SIZE - 5
        assert reader.read() == PLAIN[-5:]
        assert reader.seek(-10, io.SEEK_CUR) == SIZE - 10
        assert reader.read1() == PLAIN[-10:]


def test_a_read_opens_only_the_chunks_it_touches(fmt):
    src = Counting(fmt.blob)
    reader = fmt.open(src)
    assert src.count <= 8192  # the header: two blocks of 4 KiB at most
    src.count = 0
    assert reader.seek(0, io.SEEK_END) == SIZE  # the last chunk (and the end marker) only
    assert src.count <= (SIZE % C) + fmt.overhead + fmt.trailer
    src.count = 0
    reader.seek(SIZE - 3 * C - 2048)
    assert reader.read(4096) == PLAIN[SIZE - 3 * C - 2048:SIZE - 3 * C + 2048]
    assert src.count <= 2 * (C + fmt.overhead)
    src.count = 0
    reader.seek(SIZE - 3 * C)
    assert reader.read(100) == PLAIN[SIZE - 3 * C:SIZE - 3 * C + 100]  # the chunk kept
    assert src.count == 0
    reader.abort()


def test_a_damaged_chunk_fails_only_the_reads_touching_it(fmt):
    blob = bytearray(fmt.blob)
    blob[fmt.chunk_at(2) + 100] ^= 1
    reader = fmt.open(bytes(blob))
    assert reader.read(10) == PLAIN[:10]
    for offset, size in [(2 * C, 1), (3 * C - 1, 1), (2 * C - 10, 20), (C, 3 * C)]:
        reader.seek(offset)
        with pytest.raises(fmt.damaged):
            reader.read(size)
    for offset, size in [(2 * C - 10, 10), (3 * C, 10), (SIZE - 10, 20)]:
        reader.seek(offset)
        assert reader.read(size) == PLAIN[offset:offset + size]
    assert reader.size() == SIZE
    reader.close()  # quiet: the damage was already raised


@pytest.mark.parametrize("cut", ["a byte", "a tag", "a chunk", "all but a chunk"])
def test_a_cut_file_fails_the_end_and_nothing_before(fmt, cut):
    drop = {"a byte": 1, "a tag": 16, "a chunk": C + fmt.overhead + fmt.trailer,
            "all but a chunk": len(fmt.blob) - fmt.chunk_at(1)}[cut]
    blob = fmt.blob[:-drop]
    reader = fmt.open(blob)
    with pytest.raises(fmt.cut):
        reader.size()
    with pytest.raises(fmt.cut):
        reader.seek(-1, io.SEEK_END)
    reader.seek(C - 10)
    assert reader.read(10) == PLAIN[C - 10:C]
    with pytest.raises(fmt.cut):
        reader.read()
    with pytest.raises(fmt.cut):
        reader.read1()  # where the read above stopped: still not an end
    reader.seek(SIZE + 1)
    with pytest.raises(fmt.cut):
        reader.read(1)  # past the end is b"" only once the end has verified
    reader.close()


@pytest.mark.parametrize("kind", ["file", "BytesIO"])  # pread, and seek + read
def test_threads_share_one_reader(fmt, tmp_path, kind):
    (tmp_path / "data.enc").write_bytes(fmt.blob)
    src = open(tmp_path / "data.enc", "rb") if kind == "file" else io.BytesIO(fmt.blob)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with fmt.open(src) as reader:
            def job(i):
                rng = random.Random(i)
                for _ in range(150):
                    offset = rng.randrange(SIZE - 16)
                    reader.seek(offset)
                    piece = reader.read(rng.randrange(16, 3 * C))
                    at = PLAIN.find(piece)  # whatever position the read found, it is whole
                    assert at >= 0 and PLAIN[at:at + len(piece)] == piece

            run_threads(job, 2)
    finally:
        sys.setswitchinterval(old)
        src.close()


def pipe_of(blob):
    """The read end of a pipe that a thread fills with `blob`."""
    read_fd, write_fd = os.pipe()

    def fill():
        with open(write_fd, "wb") as w:
            w.write(blob)

    threading.Thread(target=fill, daemon=True).start()
    return open(read_fd, "rb")


@pytest.mark.parametrize("kind", ["files from a pipe", "age from a pipe", "age armour"])
def test_what_cannot_seek_gets_the_one_pass_reader(kind):
    data = PLAIN[:3 * C + 5]
    if kind.startswith("files"):
        kp = korvix.generate_keypair()
        blob = files.encrypt_bytes(data, kp.public_key)
        opener = lambda src: files.open_decrypt(src, kp.secret_key)  # noqa: E731
    else:
        identity = age.X25519Identity.generate()
        blob = age.encrypt_bytes(data, [identity.recipient], armor=kind == "age armour")
        opener = lambda src: age.open_decrypt(src, identity)  # noqa: E731
    src = pipe_of(blob) if kind.endswith("pipe") else blob
    with opener(src) as reader:
        assert not reader.seekable()
        assert reader.read() == data
    if kind.endswith("pipe"):
        src.close()


@pytest.mark.parametrize("lengths", [
    [500, 480, 1000, 1000, 300],  # two short frames fill the place of one full frame
    [1000, 7, 1000, 1000],
    [10] * 20,
    [1000, 1000, 999],  # the usual layout, for comparison
], ids=["halves", "one short", "all short", "usual"])
def test_korvix_files_with_short_frames(lengths):
    """A writer that flushes partial frames (the core's stream handle) places frames where
    the file's length does not say: the reader lists them and reads the right bytes."""
    kp = korvix.generate_keypair()
    header, enc = korvix.stream_encryptor_new(kp.public_key, 1000)
    pieces = [PLAIN[sum(lengths[:i]):sum(lengths[:i + 1])] for i in range(len(lengths))]
    blob = (files.MAGIC + bytes((files.VERSION, 2)) + header
            + b"".join(enc.encrypt_chunk(p) for p in pieces) + enc.finalize())
    data, size = b"".join(pieces), sum(lengths)
    reader = files.open_decrypt(blob, kp.secret_key)
    for offset, n in [(size - 5, 10), (0, 1), (499, 2), (500, 500), (980, 30), (1000, 1),
                      (size // 2, size), (size, 1)]:
        reader.seek(offset)
        assert reader.read(n) == data[offset:offset + n], (offset, n)
    assert reader.size() == size
    reader.close()


# --- real consumers ----------------------------------------------------------------------

def test_parquet_reads_one_row_group(fmt):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    table = pa.table({"n": pa.array(range(400_000), pa.int64()),
                      "x": pa.array([i * 7 % 1001 for i in range(400_000)], pa.int64())})
    out = io.BytesIO()
    pq.write_table(table, out, row_group_size=100_000, compression="none")
    blob = fmt.encrypt(out.getvalue())
    src = Counting(blob)
    with fmt.open(src) as reader:
        parquet = pq.ParquetFile(reader)
        assert parquet.num_row_groups == 4
        assert parquet.read_row_group(2) == table.slice(200_000, 100_000)
        reader.abort()
    assert src.count < len(blob) // 3


def test_zipfile_reads_one_member(fmt):
    rng = random.Random(5)
    members = {f"m{i}.bin": rng.randbytes(700_000) for i in range(5)}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    blob = fmt.encrypt(out.getvalue())
    src = Counting(blob)
    with fmt.open(src) as reader, zipfile.ZipFile(reader) as z:
        assert z.read("m3.bin") == members["m3.bin"]
        reader.abort()
    assert src.count < len(blob) // 3

