"""Chunked streams through the two handle classes."""

import os
import struct
import threading
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_core as core
from _korvix_core import DecryptionError, InvalidParameterError, SecurityLevel

L512, L768, L1024 = SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024
# SecurityLevel is unhashable by design, so tables are keyed by int(level).
CAPSULE = {512: 768, 768: 1088, 1024: 1568}
LEVELS = [L512, L768, L1024]
EMPTY_MSG = "plaintext chunk must not be empty (an empty frame is the EOF marker)"


@pytest.fixture(scope="module")
def pairs():
    return {int(level): core.generate_keypair(level) for level in LEVELS}


def write_stream(kp, data, chunk_size, level):
    header, enc = core.stream_encryptor_new(kp.public_key, chunk_size, level)
    frames = [enc.encrypt_chunk(data[i:i + chunk_size]) for i in range(0, len(data), chunk_size)]
    frames.append(enc.finalize())
    return header, frames


def split_frame(frame):
    (n,) = struct.unpack(">I", frame[:4])
    assert len(frame) == n + 20
    return frame[4:4 + n], frame[4 + n:]


def read_stream(kp, header, frames, level):
    dec = core.stream_decryptor_from_header(header, kp.secret_key, level)
    out = []
    for frame in frames:
        ct, tag = split_frame(frame)
        if ct:
            out.append(dec.decrypt_chunk(ct, tag))
        else:
            dec.process_eof(tag)
    assert dec.eof_seen()
    dec.finalize()
    return b"".join(out)


@pytest.mark.parametrize("level", LEVELS, ids=repr)
@pytest.mark.parametrize("chunk_size,length", [(1, 7), (7, 49), (7, 50), (13, 0),
                                               (65536, 65536 * 2), (65536, 200_001)])
def test_round_trip(pairs, level, chunk_size, length):
    kp = pairs[int(level)]
    data = os.urandom(length)
    header, frames = write_stream(kp, data, chunk_size, level)
    assert len(header) == CAPSULE[int(level)] + 16
    assert header[-4:] == struct.pack(">I", chunk_size)
    assert len(frames) == -(-length // chunk_size) + 1 and frames[-1][:4] == bytes(4)
    assert read_stream(kp, header, frames, level) == data


def test_frames_open_with_an_independent_aes_gcm(pairs):
    kp = pairs[int(L768)]
    header, frames = write_stream(kp, b"abcdefghij", 4, L768)
    key = core.decapsulate(header[:1088], kp.secret_key, L768)
    base = header[1088:1100]
    for i, frame in enumerate(frames):
        ct, tag = split_frame(frame)
        index = struct.pack(">I", i)
        pt = AESGCM(key).decrypt(index + base[4:], ct + tag, index)
        assert pt == b"abcdefghij"[4 * i:4 * i + 4]


def test_encryptor_handle_accessors(pairs):
    kp = pairs[int(L768)]
    header, enc = core.stream_encryptor_new(kp.public_key, 65536)
    assert len(header) == 1104 and header[-4:] == b"\x00\x01\x00\x00"
    assert (enc.chunk_index(), enc.chunk_size()) == (0, 65536)
    assert enc.base_nonce() == header[1088:1100]
    enc.encrypt_chunk(b"x" * 65536)
    with pytest.raises(InvalidParameterError, match="plaintext exceeds configured chunk_size"):
        enc.encrypt_chunk(b"x" * 65537)
    assert enc.chunk_index() == 1
    eof = enc.finalize()
    assert len(eof) == 20 and eof[:4] == bytes(4)
    for call in (enc.finalize, lambda: enc.encrypt_chunk(b"x")):
        with pytest.raises(InvalidParameterError) as ei:
            call()
        assert str(ei.value) == "encryptor already finalized"
    assert (enc.chunk_index(), enc.chunk_size(), enc.base_nonce()) == (0, 0, bytes(12))


def test_empty_chunk_is_refused_and_leaves_the_handle_unchanged(pairs):
    kp = pairs[int(L512)]
    header, enc = core.stream_encryptor_new(kp.public_key, 16, L512)
    first = enc.encrypt_chunk(b"one")
    with pytest.raises(InvalidParameterError) as ei:
        enc.encrypt_chunk(b"")
    assert str(ei.value) == EMPTY_MSG
    assert enc.chunk_index() == 1
    frames = [first, enc.encrypt_chunk(b"two"), enc.finalize()]
    assert read_stream(kp, header, frames, L512) == b"onetwo"


def test_decryptor_still_accepts_an_empty_data_frame(pairs):
    """Streams written before empty chunks were refused stay readable."""
    kp = pairs[int(L768)]
    header, enc = core.stream_encryptor_new(kp.public_key, 8)
    eof0 = enc.finalize()  # the empty frame at index 0, as an old writer would have made it
    dec = core.stream_decryptor_from_header(header, kp.secret_key, L768)
    assert dec.decrypt_chunk(b"", eof0[4:]) == b""
    assert dec.chunk_index() == 1 and not dec.eof_seen()


def test_truncated_stream_is_reported_by_finalize(pairs):
    kp = pairs[int(L768)]
    header, frames = write_stream(kp, b"0123456789", 5, L768)
    dec = core.stream_decryptor_from_header(header, kp.secret_key, L768)
    for frame in frames[:-1]:  # the EOF marker never arrives
        dec.decrypt_chunk(*split_frame(frame))
    with pytest.raises(DecryptionError) as ei:
        dec.finalize()
    assert str(ei.value) == "stream truncated: EOF marker not verified"
    # the handle is finalized all the same
    assert (dec.chunk_index(), dec.chunk_size(), dec.eof_seen()) == (0, 0, False)
    with pytest.raises(InvalidParameterError) as ei:
        dec.finalize()
    assert str(ei.value) == "already finalized"
    with pytest.raises(InvalidParameterError, match="decryptor already finalized"):
        dec.decrypt_chunk(b"x", bytes(15))


def test_decryptor_state_rules(pairs):
    kp = pairs[int(L768)]
    header, frames = write_stream(kp, b"aaaabbbbcccc", 4, L768)
    dec = core.stream_decryptor_from_header(header, kp.secret_key, L768)
    f0, f1, f2, eof = (split_frame(f) for f in frames)
    with pytest.raises(InvalidParameterError, match="AES-GCM tag must be 16 bytes"):
        dec.decrypt_chunk(f0[0], f0[1][:15])
    with pytest.raises(InvalidParameterError, match="ciphertext exceeds configured chunk_size"):
        dec.decrypt_chunk(b"12345", bytes(16))
    assert dec.chunk_index() == 0
    with pytest.raises(DecryptionError):
        dec.decrypt_chunk(*f1)  # out of order
    with pytest.raises(DecryptionError):
        dec.process_eof(f0[1])  # a data tag is not the EOF marker
    assert dec.decrypt_chunk(*f0) == b"aaaa"  # the right frame still works afterwards
    with pytest.raises(DecryptionError):
        dec.decrypt_chunk(*f0)  # repeated
    assert dec.decrypt_chunk(*f1) == b"bbbb"
    assert dec.decrypt_chunk(*f2) == b"cccc"
    dec.process_eof(eof[1])
    assert dec.eof_seen() and dec.chunk_index() == 4
    with pytest.raises(DecryptionError):
        dec.process_eof(eof[1])
    with pytest.raises(DecryptionError):
        dec.decrypt_chunk(*f2)  # appended after the EOF marker
    with pytest.raises(InvalidParameterError, match="ciphertext exceeds configured chunk_size"):
        dec.decrypt_chunk(b"12345", bytes(16))
    assert dec.finalize() is None


def test_tampered_frames_and_headers(pairs):
    kp = pairs[int(L1024)]
    header, frames = write_stream(kp, os.urandom(30), 10, L1024)

    def read(h, fs):
        return read_stream(kp, h, fs, L1024)

    def flip(b, i):
        b = bytearray(b)
        b[i] ^= 1
        return bytes(b)

    for h, fs in [
        (header, [frames[0], frames[2], frames[1], frames[3]]),  # swapped
        (header, [frames[0], frames[2], frames[3]]),  # dropped
        (header, [flip(frames[1], 5)] + frames[2:]),  # ciphertext byte
        (header, [frames[0], flip(frames[1], 25)] + frames[2:]),  # tag byte
        (flip(header, 100), frames),  # capsule
        (flip(header, 1568 + 6), frames),  # base nonce bytes 4..11
    ]:
        with pytest.raises(DecryptionError):
            read(h, fs)
    # base nonce bytes 0..3 and a raised chunk size change nothing
    h2 = header[:1568] + b"\xff\xff\xff\xff" + header[1572:1580] + struct.pack(">I", 99)
    assert len(read(h2, frames)) == 30
    lowered = header[:-4] + struct.pack(">I", 9)
    with pytest.raises(InvalidParameterError, match="ciphertext exceeds configured chunk_size"):
        read(lowered, frames)
    # header followed by a frame is accepted as header_bytes
    assert read(header + frames[0], frames) is not None


def test_open_errors(pairs):
    kp = pairs[int(L768)]
    header, _ = core.stream_encryptor_new(kp.public_key, 100)
    cases = [
        (lambda: core.stream_encryptor_new(kp.public_key[:-1], 0),
         "encryption key has incorrect size"),
        (lambda: core.stream_encryptor_new(kp.public_key, 0), "chunk_size must be at least 1 byte"),
        (lambda: core.stream_encryptor_new(kp.public_key, 2**32 - 1),
         "chunk_size exceeds the 16 MiB safety cap"),
        (lambda: core.stream_encryptor_new(kp.public_key, 16 * 2**20 + 1),
         "chunk_size exceeds the 16 MiB safety cap"),
        (lambda: core.stream_decryptor_from_header(header[:-1], kp.secret_key, L768),
         "stream header too short for the given security level"),
        (lambda: core.stream_decryptor_from_header(header, kp.secret_key[:-1], L768),
         "decapsulation key has incorrect size"),
        (lambda: core.stream_decryptor_from_header(header[:-4] + bytes(4), kp.secret_key, L768),
         "chunk_size must be 1..=16 MiB"),
        (lambda: core.stream_decryptor_from_header(
            header[:-4] + struct.pack(">I", 16 * 2**20 + 1), kp.secret_key, L768),
         "chunk_size must be 1..=16 MiB"),
    ]
    for call, message in cases:
        with pytest.raises(InvalidParameterError) as ei:
            call()
        assert str(ei.value) == message
    _, enc = core.stream_encryptor_new(kp.public_key, 16 * 2**20)
    assert enc.chunk_size() == 16 * 2**20
    header1, enc = core.stream_encryptor_new(kp.public_key, 1)
    eof = enc.finalize()  # the EOF marker for index 0, right after creation
    dec = core.stream_decryptor_from_header(header1, kp.secret_key, L768)
    dec.process_eof(eof[4:])
    assert dec.eof_seen() and dec.chunk_index() == 1


class Idx:
    def __index__(self):
        return 64


CHUNK_SIZE_CONVERSION = [
    (2**32, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, None),
    (-1, OverflowError, None),
    (1.5, TypeError, None),
    ("64", TypeError, None),
    (None, TypeError, None),
]


@pytest.mark.parametrize("value,exc_type,message", CHUNK_SIZE_CONVERSION, ids=repr)
def test_chunk_size_conversion(pairs, value, exc_type, message):
    kp = pairs[int(L768)]
    with pytest.raises(exc_type) as ei:
        core.stream_encryptor_new(kp.public_key, value)
    assert type(ei.value) is exc_type
    if message:
        assert str(ei.value) == message
    assert ei.value.__notes__ == ["while processing 'chunk_size'"]


def test_chunk_size_accepts_index_objects(pairs):
    kp = pairs[int(L768)]
    for value in (Idx(), True, 64):
        _, enc = core.stream_encryptor_new(kp.public_key, value)
        assert enc.chunk_size() == int(value if not isinstance(value, Idx) else 64)


def test_concurrent_use_of_one_handle_fails_at_once(pairs):
    kp = pairs[int(L768)]
    big = os.urandom(16 * 2**20)
    _, enc = core.stream_encryptor_new(kp.public_key, len(big))
    stop = threading.Event()
    errors = []

    def writer():
        while not stop.is_set():
            try:
                enc.encrypt_chunk(big)
            except RuntimeError as exc:
                # the main thread's own small encrypt_chunk may hold the claim
                if str(exc) != "Already borrowed":
                    errors.append(exc)
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

    t = threading.Thread(target=writer)
    t.start()
    seen = set()
    deadline = time.monotonic() + 30
    try:
        while len(seen) < 2 and time.monotonic() < deadline:
            try:
                enc.chunk_index()
            except RuntimeError as exc:
                seen.add(str(exc))
            try:
                enc.encrypt_chunk(b"x")
            except RuntimeError as exc:
                seen.add(str(exc))
    finally:
        stop.set()
        t.join()
    assert errors == []
    # This thread ran while the other was inside encrypt_chunk: the lock was released.
    assert seen == {"Already mutably borrowed", "Already borrowed"}
    assert enc.chunk_index() >= 1
