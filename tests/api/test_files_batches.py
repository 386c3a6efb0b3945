"""korvix.files opening and sealing many frames per native call (_korvix_native's StreamSealer
and StreamOpener): the bytes are those of the core's one-frame-per-call stream handles, and
the reader keeps its promises when a batch holds a bad frame."""

import io
import os
import threading

import pytest

import _korvix_core as core
import _korvix_native as native
import korvix
from korvix import DecryptionError, InvalidParameterError, SecurityLevel, files
from korvix._levels import by_level
from korvix.files import AlteredDataError, FormatError, TruncatedError

LEVELS = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]
OVERHEAD = 20


@pytest.fixture(scope="module")
def pairs():
    return {int(level): korvix.generate_keypair(level) for level in LEVELS}


@pytest.fixture(params=[None, 50, 200], ids=["default batch", "batch 50", "batch 200"])
def batch(request, monkeypatch):
    """The batch size the files module uses: its own, or small enough that a few frames of a
    few bytes span several batches (and a batch may hold less than one frame)."""
    if request.param is not None:
        monkeypatch.setattr(files, "BATCH_SIZE", request.param)
    return request.param


def core_file(kp, level, data, chunk):
    """A korvix file made one frame per call by the core's stream handle."""
    header, enc = core.stream_encryptor_new(kp.public_key, chunk, level)
    parts = [files.MAGIC, bytes((files.VERSION, by_level(level).id)), header]
    parts += [enc.encrypt_chunk(data[i:i + chunk]) for i in range(0, len(data), chunk)]
    return b"".join(parts + [enc.finalize()])


def core_read(kp, level, blob):
    """The plaintext of a korvix file opened one frame per call by the core's handle."""
    start = 8 + by_level(level).capsule_size + 16
    dec = core.stream_decryptor_from_header(blob[8:start], kp.secret_key, level)
    out, pos = [], start
    while (length := int.from_bytes(blob[pos:pos + 4], "big")):
        out.append(dec.decrypt_chunk(blob[pos + 4:pos + 4 + length],
                                     blob[pos + 4 + length:pos + 4 + length + 16]))
        pos += length + OVERHEAD
    dec.process_eof(blob[pos + 4:pos + OVERHEAD])
    dec.finalize()
    assert pos + OVERHEAD == len(blob)
    return b"".join(out)


CROSS = [  # (chunk size, plaintext length): odd sizes, exact multiples, a 1-byte chunk, empty
    (1, 0), (1, 1), (1, 37), (7, 6), (7, 7), (7, 50), (16, 16 * 9), (16, 16 * 9 + 5),
    (4099, 3 * 4099 + 1), (64 << 10, (64 << 10) * 3),
]


@pytest.mark.parametrize("level", LEVELS, ids=repr)
@pytest.mark.parametrize("chunk,length", CROSS)
def test_batches_and_single_frames_read_each_other(pairs, batch, level, chunk, length):
    kp = pairs[int(level)]
    data = os.urandom(length)
    assert files.decrypt_bytes(core_file(kp, level, data, chunk), kp.secret_key) == data
    blob = files.encrypt_bytes(data, kp.public_key, chunk_size=chunk)
    assert core_read(kp, level, blob) == data
    # the same frames written through many small writes (pending bytes join whole batches)
    out = io.BytesIO()
    with files.open_encrypt(out, kp.public_key, chunk_size=chunk) as w:
        for i in range(0, length, 5):
            w.write(bytearray(data[i:i + 5]))
    assert len(out.getvalue()) == len(blob) and core_read(kp, level, out.getvalue()) == data


def frames_of(pairs, chunk, count, tail=0):
    kp = pairs[768]
    data = os.urandom(chunk * count + tail)
    return kp, data, files.encrypt_bytes(data, kp.public_key, chunk_size=chunk)


H = 8 + 1088 + 16


@pytest.mark.parametrize("bad", [0, 1, 5, 9])
def test_a_bad_frame_inside_a_batch_comes_after_the_verified_ones(pairs, batch, bad):
    kp, data, blob = frames_of(pairs, 16, 10)
    at = H + bad * 36
    damaged = blob[:at + 9] + bytes([blob[at + 9] ^ 1]) + blob[at + 10:]
    got = bytearray()
    with pytest.raises(DecryptionError) as refused:
        with files.open_decrypt(io.BytesIO(damaged), kp.secret_key) as r:
            while piece := r.read1():
                got += piece
    assert got == data[:16 * bad]  # every verified byte first, none of the bad frame
    if bad:
        assert (refused.value.frame, refused.value.offset) == (bad, at)
    else:
        assert not isinstance(refused.value, AlteredDataError)


CUT = [  # (case, transform of 10 frames of 16 bytes and a 3-byte one, error, message fragment)
    ("cut inside a frame", lambda b: b[:H + 4 * 36 + 9], TruncatedError, "inside a frame"),
    ("cut inside a length", lambda b: b[:H + 4 * 36 + 2], TruncatedError, "inside a frame"),
    ("cut before the marker", lambda b: b[:-OVERHEAD], TruncatedError, "before the end marker"),
    ("frame too long", lambda b: b[:H + 3 * 36] + (17).to_bytes(4, "big") + b[H + 3 * 36 + 4:],
     FormatError, "claims 17 bytes"),
    ("early end marker", lambda b: b[:H + 3 * 36] + bytes(4) + b[H + 3 * 36 + 4:],
     AlteredDataError, "frame 3"),
    ("trailing data", lambda b: b + b"\0", FormatError, "after the end marker"),
]


@pytest.mark.parametrize("case,transform,error,fragment", CUT, ids=[c[0] for c in CUT])
def test_refusals_after_verified_frames(pairs, batch, case, transform, error, fragment):
    kp, data, blob = frames_of(pairs, 16, 10, 3)
    with pytest.raises(error, match=fragment):
        files.decrypt_bytes(transform(blob), kp.secret_key)


def test_threads_on_separate_files_each_get_their_own_data(pairs):
    kp = pairs[512]
    inputs = [os.urandom((3 << 20) + i) for i in range(2)]
    results = [None, None]

    def job(i):
        sealed = io.BytesIO()
        files.encrypt_file(io.BytesIO(inputs[i]), sealed, kp.public_key, chunk_size=4096)
        results[i] = files.decrypt_bytes(sealed.getvalue(), kp.secret_key)

    workers = [threading.Thread(target=job, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == inputs


def test_sealer_and_opener_objects(pairs):
    kp = pairs[768]
    header, sealer = native._stream_sealer_new(kp.public_key, 10, 768)
    assert sealer.seal(b"") == b""
    frames = sealer.seal(b"a" * 25)  # 10 + 10 + 5
    marker = sealer.finish()
    with pytest.raises(InvalidParameterError, match="already ended"):
        sealer.seal(b"x")
    opener = native._stream_opener_new(header, kp.secret_key, 768)
    stream = b"junk" + frames + marker
    # from an offset; stops at the end marker, which open_end takes
    assert opener.open(stream, 4) == (b"a" * 25, 4 + 25 + 3 * OVERHEAD, 3)
    assert opener.open(stream, len(stream) - OVERHEAD) == (b"", len(stream) - OVERHEAD, 0)
    with pytest.raises(DecryptionError):
        opener.open_end(bytes(16))
    opener.open_end(marker[4:])
    with pytest.raises(InvalidParameterError, match="already ended"):
        opener.open(stream, 0)
    with pytest.raises(InvalidParameterError, match="512, 768 or 1024"):
        native._stream_sealer_new(kp.public_key, 10, 2)
    with pytest.raises(InvalidParameterError):
        native._stream_sealer_new(kp.public_key, 0, 768)


def test_opener_opens_a_frame_at_any_index(pairs):
    """open_at opens frame k alone, end marker included, and leaves the running index be."""
    kp = pairs[768]
    header, sealer = native._stream_sealer_new(kp.public_key, 10, 768)
    sealed = sealer.seal(b"0123456789abcdefghijXYZ")  # frames of 10, 10 and 3 bytes
    frames = [sealed[:30], sealed[30:60], sealed[60:]]
    marker = sealer.finish()
    opener = native._stream_opener_new(header, kp.secret_key, 768)
    for index, frame, expected in [
        (2, frames[2][4:], b"XYZ"), (0, frames[0][4:], b"0123456789"),
        (3, marker[4:], b""),  # the end marker: the empty chunk after the last
        (1, frames[2][4:], DecryptionError), (2, marker[4:], DecryptionError),
        (1, frames[1][4:-1], DecryptionError),
        (0, frames[0][4:] + frames[1][4:], InvalidParameterError),  # more than the chunk size
        (0, marker[5:], InvalidParameterError),  # shorter than a tag
    ]:
        if isinstance(expected, bytes):
            assert opener.open_at(index, frame) == expected
        else:
            with pytest.raises(expected):
                opener.open_at(index, frame)
    assert opener.open(sealed, 0) == (b"0123456789abcdefghijXYZ", len(sealed), 3)
