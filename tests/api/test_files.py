"""korvix.files: the encrypted file container and the file-object streaming API."""

import gc
import io
import os
import struct
import tarfile

import pytest
from cryptography.hazmat.primitives.asymmetric import mlkem
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import korvix
from korvix import DecryptionError, InvalidParameterError, KeySerializationError, KorvixError, SecurityLevel, keys
from korvix.files import (
    AlteredDataError,
    FormatError,
    LevelMismatchError,
    TruncatedError,
    decrypt_bytes,
    decrypt_file,
    encrypt_bytes,
    encrypt_file,
    open_decrypt,
    open_encrypt,
)

LEVELS = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]
CAPSULE = {512: 768, 768: 1088, 1024: 1568}
LEVEL_ID = {512: 1, 768: 2, 1024: 3}
CS = 16  # a small chunk size, so that a few dozen bytes make several frames


@pytest.fixture(scope="module")
def pairs():
    return {int(level): korvix.generate_keypair(level) for level in LEVELS}


@pytest.fixture(scope="module")
def sample(pairs):
    """A 768 file of three data frames (16, 16, 8 bytes) and its plaintext."""
    data = os.urandom(40)
    return encrypt_bytes(data, pairs[768].public_key, chunk_size=CS), data


def header_end(level):
    return 8 + CAPSULE[level] + 16


class Trickle:
    """A source that hands out at most `most` bytes per read and records what was asked."""

    def __init__(self, data, most):
        self.src, self.most, self.asked = io.BytesIO(data), most, []

    def read(self, n=-1):
        self.asked.append(n)
        return self.src.read(min(n, self.most))


@pytest.mark.parametrize("level", LEVELS, ids=repr)
@pytest.mark.parametrize("length", [0, 1, CS - 1, CS, CS + 1, 5 * CS + 3])
def test_round_trip_and_layout(pairs, level, length):
    kp = pairs[int(level)]
    data = os.urandom(length)
    blob = encrypt_bytes(data, kp.public_key, chunk_size=CS)
    assert blob[:8] == b"KORVIX\x01" + bytes([LEVEL_ID[int(level)]])
    frames = -(-length // CS) + 1
    assert len(blob) == header_end(int(level)) + length + 20 * frames
    assert blob[header_end(int(level)) - 4:header_end(int(level))] == struct.pack(">I", CS)
    assert decrypt_bytes(blob, kp.secret_key) == data
    assert decrypt_bytes(blob, kp.secret_key, level=level) == data


@pytest.mark.parametrize("level", [SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024], ids=repr)
def test_layout_opens_with_independent_ml_kem_and_aes_gcm(level):
    """Read a file by the documented layout alone, with the `cryptography` package."""
    d, z = os.urandom(32), os.urandom(32)
    kp = korvix.generate_keypair_deterministic(d, z, level)
    theirs = {768: mlkem.MLKEM768PrivateKey, 1024: mlkem.MLKEM1024PrivateKey}[int(level)]
    data = os.urandom(3 * CS + 1)
    blob = encrypt_bytes(data, kp.public_key, chunk_size=CS)
    s = CAPSULE[int(level)]
    key = theirs.from_seed_bytes(d + z).decapsulate(blob[8:8 + s])
    nonce_tail = blob[8 + s + 4:8 + s + 12]
    pos, index, out = header_end(int(level)), 0, b""
    while True:
        (n,) = struct.unpack(">I", blob[pos:pos + 4])
        i = struct.pack(">I", index)
        out += AESGCM(key).decrypt(i + nonce_tail, blob[pos + 4:pos + 20 + n], i)
        pos, index = pos + 20 + n, index + 1
        if n == 0:
            break
    assert pos == len(blob) and out == data


def test_writer_and_reader_with_uneven_pieces(pairs):
    kp = pairs[512]
    data = os.urandom(7 * CS + 5)
    sink = io.BytesIO()
    with open_encrypt(sink, kp.public_key, chunk_size=CS) as w:
        pieces = [0, 1, CS - 1, 2 * CS + 3, 0, CS, 5]
        pos = 0
        for n in pieces:
            assert w.write(memoryview(data)[pos:pos + n]) == n
            pos += n
        w.write(bytearray(data[pos:]))
    assert not sink.closed
    blob = sink.getvalue()
    assert decrypt_bytes(blob, kp.secret_key) == data
    # a source that delivers three bytes at a time still reads back whole
    reader = open_decrypt(Trickle(blob, 3), kp.secret_key)
    got = reader.read(5) + reader.read1(100) + bytearray(reader.read(9))
    buf = bytearray(CS)
    got += buf[:reader.readinto(buf)]
    got += reader.read()
    assert got == data and reader.read() == b"" and reader.read(4) == b""
    reader.close()


def test_paths_and_a_few_mib_at_the_default_chunk_size(pairs, tmp_path):
    kp = pairs[768]
    data = os.urandom(3 << 20)
    with open_encrypt(tmp_path / "x.kvx", kp.public_key) as w:
        w.write(data)
    with open(tmp_path / "x.kvx", "rb") as src, open(tmp_path / "x.out", "wb") as dst:
        assert decrypt_file(src, dst, kp.secret_key) == len(data)
    assert (tmp_path / "x.out").read_bytes() == data
    with open_decrypt(tmp_path / "x.kvx", kp.secret_key) as r:
        assert b"".join(iter(lambda: r.read(1 << 20), b"")) == data


class ShortWrites:
    """A raw-file-like sink that takes at most `most` bytes per write and says how many."""

    def __init__(self, most):
        self.buf, self.most = bytearray(), most

    def write(self, data):
        n = min(len(data), self.most)
        self.buf += data[:n]
        return n


def test_short_writes_are_continued(pairs, tmp_path):
    kp = pairs[512]
    data = os.urandom(3 * CS + 5)
    sink = ShortWrites(7)
    encrypt_file(io.BytesIO(data), sink, kp.public_key, chunk_size=CS)
    assert decrypt_bytes(bytes(sink.buf), kp.secret_key) == data
    out = ShortWrites(5)
    assert decrypt_file(io.BytesIO(bytes(sink.buf)), out, kp.secret_key) == len(data)
    assert bytes(out.buf) == data
    # an unbuffered raw file, whose writes may be short, gets every byte too
    with open(tmp_path / "raw.kvx", "wb", buffering=0) as raw:
        encrypt_file(io.BytesIO(data), raw, kp.public_key, chunk_size=CS)
    assert decrypt_bytes((tmp_path / "raw.kvx").read_bytes(), kp.secret_key) == data


def test_reads_are_bounded_by_the_chunk_size(pairs):
    kp = pairs[768]
    data = os.urandom(10 * CS)
    src = Trickle(encrypt_bytes(data, kp.public_key, chunk_size=CS), 1 << 30)
    out = io.BytesIO()
    decrypt_file(src, out, kp.secret_key)
    assert out.getvalue() == data
    assert max(src.asked[2:]) <= CS + 16  # after the prefix and the header


def flip(blob, pos, value=None):
    b = bytearray(blob)
    b[pos] = b[pos] ^ 1 if value is None else value
    return bytes(b)


def set_length(blob, frame_start, n):
    return blob[:frame_start] + struct.pack(">I", n) + blob[frame_start + 4:]


H = header_end(768)
REFUSALS = [
    # (case, transform of the valid sample, error, message fragment)
    ("empty", lambda b: b"", TruncatedError, "empty"),
    ("wrong magic", lambda b: b"KORVIZ" + b[6:], FormatError, "not a korvix"),
    ("text file", lambda b: b"hello", FormatError, "not a korvix"),
    ("unknown version", lambda b: flip(b, 6, 2), FormatError, "version 2"),
    ("level id 0", lambda b: flip(b, 7, 0), FormatError, "level id 0"),
    ("level id 4", lambda b: flip(b, 7, 4), FormatError, "level id 4"),
    ("file relabelled 1024", lambda b: flip(b, 7, 3), LevelMismatchError, "ML-KEM-1024"),
    ("header chunk size 0", lambda b: b[:H - 4] + bytes(4) + b[H:], FormatError, "chunk size 0"),
    ("header chunk size lowered", lambda b: flip(b, H - 1, CS - 1), FormatError, "more than"),
    ("forged length", lambda b: set_length(b, H, CS + 1), FormatError, "claims 17 bytes"),
    ("huge forged length", lambda b: set_length(b, H, 0xFFFFFFFF), FormatError, "claims"),
    ("cut at a frame boundary", lambda b: b[:H + 36], TruncatedError, "before the end marker"),
    ("cut before the end marker", lambda b: b[:-20], TruncatedError, "before the end marker"),
    ("cut inside the end marker", lambda b: b[:-1], TruncatedError, "inside a frame"),
    ("trailing byte", lambda b: b + b"\x00", FormatError, "after the end marker"),
    ("second end marker", lambda b: b + b[-20:], FormatError, "after the end marker"),
    ("frames swapped", lambda b: b[:H] + b[H + 36:H + 72] + b[H:H + 36] + b[H + 72:],
     DecryptionError, "tag verification failed"),
    ("frame dropped", lambda b: b[:H] + b[H + 36:], DecryptionError, "tag verification failed"),
    ("empty frame in the middle ends early", lambda b: set_length(b, H, 0)[:H + 24] + b[H + 36:],
     DecryptionError, "tag verification failed"),
]


@pytest.mark.parametrize("transform,error,fragment", [r[1:] for r in REFUSALS],
                         ids=[r[0] for r in REFUSALS])
def test_refusals(pairs, sample, transform, error, fragment):
    blob, _ = sample
    with pytest.raises(error, match=fragment):
        decrypt_bytes(transform(blob), pairs[768].secret_key)


def test_cut_anywhere_is_refused(pairs, sample):
    blob, _ = sample
    for n in range(len(blob)):
        with pytest.raises(TruncatedError):
            decrypt_bytes(blob[:n], pairs[768].secret_key)


def test_no_flipped_byte_changes_the_plaintext(pairs, sample):
    """Every byte is either checked, or (base nonce bytes 0-3, a raised chunk size) unused."""
    blob, data = sample
    unchecked = set(range(8 + 1088, 8 + 1092)) | set(range(H - 4, H))
    for pos in range(len(blob)):
        try:
            out = decrypt_bytes(flip(blob, pos), pairs[768].secret_key)
        except KorvixError:
            continue
        assert pos in unchecked and out == data, pos


@pytest.mark.parametrize("key,level,error", [
    (lambda p: p[1024].secret_key, None, LevelMismatchError),
    (lambda p: p[768].secret_key, SecurityLevel.ML_KEM_512, LevelMismatchError),
    (lambda p: p[768].secret_key[:-1], None, InvalidParameterError),
    (lambda p: korvix.generate_keypair().secret_key, None, DecryptionError),
], ids=["1024 key", "level argument", "short key", "other 768 key"])
def test_wrong_key(pairs, sample, key, level, error):
    with pytest.raises(error):
        decrypt_bytes(sample[0], key(pairs), level=level)


@pytest.mark.parametrize("level_id,level", [(1, 512), (3, 1024)])
def test_relabelled_level_with_a_key_of_that_level(pairs, sample, level_id, level):
    """The level id is not authenticated, but a wrong one cannot yield plaintext."""
    with pytest.raises(KorvixError):
        decrypt_bytes(flip(sample[0], 7, level_id), pairs[level].secret_key)


@pytest.mark.parametrize("key,level,error,fragment", [
    (lambda p: p[768].public_key, SecurityLevel.ML_KEM_1024, LevelMismatchError, "ML-KEM-768"),
    (lambda p: p[768].public_key + b"\x00", None, InvalidParameterError, "1185-byte"),
    (lambda p: p[1024].secret_key, None, InvalidParameterError,
     "size of an ML-KEM-1024 secret key; pass its public key"),
    (lambda p: p[768].public_key.hex(), None, KeySerializationError, "matches no ML-KEM"),
    (lambda p: 1184, None, TypeError, "not int"),
], ids=["level argument", "long key", "secret key", "hex text", "int"])
def test_encrypt_key_checks(pairs, key, level, error, fragment):
    with pytest.raises(error, match=fragment):
        encrypt_bytes(b"x", key(pairs), level=level)


def test_decrypt_key_checks(pairs, sample):
    with pytest.raises(InvalidParameterError, match="size of an ML-KEM-768 public key"):
        decrypt_bytes(sample[0], pairs[768].public_key)
    with pytest.raises(TypeError, match="Identity"):
        decrypt_bytes(sample[0], "a secret key as text is not accepted")


@pytest.mark.parametrize("form", ["KeyPair", "Identity", "armour", "json", "url", "spki",
                                  "cryptography"])
def test_keys_as_objects_and_text(form):
    """Public keys as objects or text, secret keys as the object holding them."""
    identity = keys.generate_identity(SecurityLevel.ML_KEM_768)
    pair = korvix.generate_keypair_deterministic(identity.seed[:32], identity.seed[32:])
    public = {
        "KeyPair": pair, "Identity": identity, "armour": pair.public_key_pem(),
        "json": pair.public_key_json(), "url": korvix.serialize_public_key(pair.public_key),
        "spki": keys.public_key_to_spki_pem(pair.public_key),
        "cryptography": mlkem.MLKEM768PrivateKey.from_seed_bytes(identity.seed).public_key(),
    }[form]
    blob = encrypt_bytes(b"data", public)
    assert decrypt_bytes(blob, identity) == decrypt_bytes(blob, pair) == b"data"
    with open_decrypt(io.BytesIO(blob), identity) as r:
        assert r.read() == b"data"


@pytest.mark.parametrize("chunk_size", [0, (1 << 24) + 1])
def test_chunk_size_range(pairs, chunk_size):
    with pytest.raises(ValueError, match="chunk_size"):
        open_encrypt(io.BytesIO(), pairs[768].public_key, chunk_size=chunk_size)


def test_reader_never_yields_a_tampered_frame(pairs, sample):
    blob, data = sample
    reader = open_decrypt(io.BytesIO(flip(blob, H + 36 + 10)), pairs[768].secret_key)
    assert reader.read(CS) == data[:CS]
    buf = bytearray(CS)
    for call in (lambda: reader.read(1), lambda: reader.readinto(buf), reader.read):
        with pytest.raises(DecryptionError):
            call()  # and again: the failure sticks, later frames are not offered
    assert buf == bytes(CS)
    reader.close()  # the failure was already reported: closing is quiet
    assert isinstance(buf, bytearray)


@pytest.mark.parametrize("case,error", [
    ("whole", None),
    ("cut before the end marker", TruncatedError),
    ("last frame altered", AlteredDataError),
    ("trailing byte", FormatError),
])
def test_reader_closed_early_verifies_the_rest(pairs, sample, case, error):
    blob, data = sample
    blob = {"whole": blob, "cut before the end marker": blob[:-20],
            "last frame altered": flip(blob, H + 2 * 36 + 6), "trailing byte": blob + b"\0"}[case]
    src = Trickle(blob, 1 << 30)
    reader = open_decrypt(src, pairs[768].secret_key)
    assert reader.read(3) == data[:3]  # the first frame only
    if error is None:
        reader.close()
    else:
        with pytest.raises(error):
            reader.close()
    assert reader.closed
    if error is None:
        assert src.src.tell() == len(blob)
    reader.close()  # closed: quiet


@pytest.mark.parametrize("stop", ["abort", "exception"])
def test_reader_stopped_on_purpose_reads_no_further(pairs, sample, stop):
    blob, _ = sample
    src = Trickle(blob, 1 << 30)
    if stop == "abort":
        reader = open_decrypt(src, pairs[768].secret_key)
        reader.read(1)
        reader.abort()
    else:
        with pytest.raises(KeyError), open_decrypt(src, pairs[768].secret_key) as r:
            r.read(1)
            raise KeyError  # not masked by a refusal from the rest
    assert src.src.tell() == H + 36  # the prefix, the header and one frame


def tar_of(names_and_data):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        for name, data in names_and_data:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


@pytest.mark.parametrize("cut", [0, 1, 20], ids=["whole", "end marker cut", "no end marker"])
def test_tarfile_stream_inside_a_reader(pairs, tmp_path, cut):
    """tarfile in stream mode stops before the end of the data; leaving the with block then
    verifies the rest, so a file cut after the archive is refused all the same."""
    kp = pairs[768]
    members = [("a.txt", b"alpha" * 100), ("b.bin", os.urandom(3000))]
    blob = encrypt_bytes(tar_of(members), kp.public_key, chunk_size=1024)
    (tmp_path / "t.kvx").write_bytes(blob[:len(blob) - cut])
    got = {}

    def extract():
        with open_decrypt(tmp_path / "t.kvx", kp) as r, tarfile.open(fileobj=r, mode="r|") as tar:
            for member in tar:
                got[member.name] = tar.extractfile(member).read()

    if cut:
        with pytest.raises(TruncatedError):
            extract()
    else:
        extract()
    assert got == dict(members)  # tar's own reading ended before the cut


@pytest.mark.parametrize("frame", [0, 1, 2, 3])
def test_altered_frame_names_its_place(pairs, sample, frame):
    """At frame 0 the key cannot be told from the data; after a verified frame it can."""
    blob, _ = sample
    start = (H, H + 36, H + 72, H + 100)[frame]  # frames of 16, 16 and 8 bytes, the end marker
    with pytest.raises(DecryptionError) as refused:
        decrypt_bytes(flip(blob, start + 5), pairs[768].secret_key)
    if frame == 0:
        assert not isinstance(refused.value, AlteredDataError)
    else:
        assert (refused.value.frame, refused.value.offset) == (frame, start)
        assert f"at byte {start}" in str(refused.value)


@pytest.mark.parametrize("stop", ["exception", "abort", "dropped"])
def test_unfinished_writer_leaves_a_file_readers_refuse(pairs, stop):
    kp = pairs[768]
    sink = io.BytesIO()
    w = open_encrypt(sink, kp.public_key, chunk_size=CS)
    w.write(b"x" * 40)
    if stop == "exception":
        with pytest.raises(RuntimeError), w:
            raise RuntimeError
    elif stop == "abort":
        w.abort()
    else:
        del w
        gc.collect()
    with pytest.raises(TruncatedError, match="before the end marker"):
        decrypt_bytes(sink.getvalue(), kp.secret_key)


def test_progress_reports_input_bytes(pairs, tmp_path):
    kp = pairs[768]
    data = os.urandom(5 * CS + 1)
    calls = []
    out = io.BytesIO()
    encrypt_file(io.BytesIO(data), out, kp.public_key, chunk_size=CS,
                 progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (len(data), len(data))
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)
    path = tmp_path / "f"
    path.write_bytes(out.getvalue())
    calls.clear()
    with open(path, "rb") as src:
        decrypt_file(src, io.BytesIO(), kp.secret_key,
                     progress=lambda done, total: calls.append((done, total)))
    size = len(out.getvalue())
    assert calls[-1] == (size, size) and len(calls) == 7


def test_lines_across_chunk_boundaries(pairs):
    kp = pairs[512]
    text = b"".join(b"line %d %s\n" % (i, b"x" * (i % 23)) for i in range(60))
    with open_decrypt(io.BytesIO(encrypt_bytes(text, kp.public_key, chunk_size=CS)),
                      kp.secret_key) as r:
        assert r.readline() == b"line 0 \n"
        assert b"".join(r) == text[8:]
