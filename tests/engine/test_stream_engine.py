"""Stream engine objects (StreamEncryptor, StreamDecryptor) and the header helpers,
checked against frames built independently with the `cryptography` package's AESGCM."""

import os
import struct

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_testing as t

MAX_CHUNK = 16 << 20
LAST = 2**32 - 1
DECRYPTION = (False, "Decryption", None)
OVERFLOW = (False, "InternalFault", "chunk counter overflow")


def be32(i):
    return struct.pack(">I", i)


def oracle_frame(key, base, i, pt):
    """The frame of chunk i: L || ciphertext || tag, nonce i || base[4:12], AAD i."""
    return be32(len(pt)) + AESGCM(key).encrypt(be32(i) + base[4:], pt, be32(i))


def ok(result):
    assert result[0] is True, result
    return result[1]


@pytest.fixture
def secrets():
    return os.urandom(32), os.urandom(12)


def encryptor(key, base, chunk_size=64):
    return ok(t.stream_encryptor(key, base, chunk_size))


def decryptor(key, base, chunk_size=64):
    return ok(t.stream_decryptor(key, base, chunk_size))


@pytest.mark.parametrize("make,size,expected", [
    (t.stream_encryptor, 0, "chunk_size must be at least 1 byte"),
    (t.stream_encryptor, MAX_CHUNK + 1, "chunk_size exceeds the 16 MiB safety cap"),
    (t.stream_encryptor, LAST, "chunk_size exceeds the 16 MiB safety cap"),
    (t.stream_decryptor, 0, "chunk_size must be 1..=16 MiB"),
    (t.stream_decryptor, MAX_CHUNK + 1, "chunk_size must be 1..=16 MiB"),
    (t.stream_encryptor, 1, None), (t.stream_encryptor, MAX_CHUNK, None),
    (t.stream_decryptor, 1, None), (t.stream_decryptor, MAX_CHUNK, None),
])
def test_chunk_size_limits(secrets, make, size, expected):
    r = make(*secrets, size)
    if expected is None:
        assert r[0] is True
    else:
        assert r == (False, "InvalidParameter", expected)


def test_frames_and_eof_marker_match_the_format(secrets):
    key, base = secrets
    enc = encryptor(key, base, 100)
    assert t.stream_encryptor_state(enc) == (0, 100, base)
    chunks = [b"x", os.urandom(100), os.urandom(37), b"x"]
    for i, pt in enumerate(chunks):
        frame = ok(t.stream_encrypt_chunk(enc, pt))
        assert frame == oracle_frame(key, base, i, pt)
        assert t.stream_encryptor_state(enc)[0] == i + 1
    # The same plaintext at two indices differs; the EOF marker seals b"" at the next index.
    assert oracle_frame(key, base, 0, b"x") != oracle_frame(key, base, 3, b"x")
    assert ok(t.stream_finalize(enc)) == oracle_frame(key, base, 4, b"")
    with pytest.raises(ValueError):
        t.stream_encrypt_chunk(enc, b"x")  # the object is gone


def test_finalize_right_away_gives_the_index_0_marker(secrets):
    assert ok(t.stream_finalize(encryptor(*secrets))) == oracle_frame(*secrets, 0, b"")


def test_refused_chunks_leave_the_encryptor_unchanged(secrets):
    key, base = secrets
    enc = encryptor(key, base, 5)
    assert t.stream_encrypt_chunk(enc, b"") == (
        False, "InvalidParameter", "plaintext chunk must not be empty (an empty frame is the EOF marker)")
    assert t.stream_encrypt_chunk(enc, b"123456") == (
        False, "InvalidParameter", "plaintext exceeds configured chunk_size")
    assert t.stream_encryptor_state(enc)[0] == 0
    frame = ok(t.stream_encrypt_chunk(enc, b"12345"))
    assert len(frame) == 25 and frame[:4] == b"\x00\x00\x00\x05"
    assert frame == oracle_frame(key, base, 0, b"12345")


def stream_of(key, base, chunks, chunk_size=64):
    enc = encryptor(key, base, chunk_size)
    frames = [ok(t.stream_encrypt_chunk(enc, c)) for c in chunks]
    return frames, ok(t.stream_finalize(enc))


def split(frame):
    return frame[4:-16], frame[-16:]


def test_round_trip(secrets):
    chunks = [os.urandom(n) for n in (64, 1, 63, 64, 10)]
    frames, eof = stream_of(*secrets, chunks)
    dec = decryptor(*secrets)
    for c, f in zip(chunks, frames):
        assert ok(t.stream_decrypt_chunk(dec, *split(f))) == c
    assert t.stream_decryptor_state(dec) == (5, 64, False)
    assert ok(t.stream_process_eof(dec, eof[4:])) is None
    assert t.stream_decryptor_state(dec) == (6, 64, True)


def test_decryptor_order_eof_and_failures(secrets):
    key, base = secrets
    chunks = [b"first", b"second", b"third"]
    frames, eof = stream_of(key, base, chunks)
    dec = decryptor(key, base)
    assert ok(t.stream_decrypt_chunk(dec, *split(frames[0]))) == b"first"
    # Swapped, repeated or tampered frames fail and leave the object as it was.
    assert t.stream_decrypt_chunk(dec, *split(frames[2])) == DECRYPTION
    assert t.stream_decrypt_chunk(dec, *split(frames[0])) == DECRYPTION
    ct, tag = split(frames[1])
    assert t.stream_decrypt_chunk(dec, ct, bytes([tag[0] ^ 1]) + tag[1:]) == DECRYPTION
    assert t.stream_process_eof(dec, split(frames[1])[1]) == DECRYPTION  # a data tag is no EOF marker
    assert t.stream_decryptor_state(dec) == (1, 64, False)
    assert ok(t.stream_decrypt_chunk(dec, ct, tag)) == b"second"
    assert ok(t.stream_decrypt_chunk(dec, *split(frames[2]))) == b"third"
    assert ok(t.stream_process_eof(dec, eof[4:])) is None
    # After the marker: even a correctly sealed chunk fails, the length test still comes first.
    further = oracle_frame(key, base, 4, b"more")
    assert t.stream_decrypt_chunk(dec, *split(further)) == DECRYPTION
    assert t.stream_process_eof(dec, eof[4:]) == DECRYPTION
    assert t.stream_decrypt_chunk(dec, bytes(65), bytes(16)) == (
        False, "InvalidParameter", "ciphertext exceeds configured chunk_size")
    assert t.stream_decryptor_state(dec) == (4, 64, True)


def test_eof_marker_given_as_a_data_chunk(secrets):
    frames, eof = stream_of(*secrets, [])
    dec = decryptor(*secrets)
    assert ok(t.stream_decrypt_chunk(dec, *split(eof))) == b""
    assert t.stream_decryptor_state(dec) == (1, 64, False)


def test_header_fields_as_the_decryptor_uses_them(secrets):
    key, base = secrets
    frames, _ = stream_of(key, base, [os.urandom(40)])
    # A lower chunk size refuses the chunk by length; base nonce bytes 0..3 enter no nonce.
    assert t.stream_decrypt_chunk(decryptor(key, base, 39), *split(frames[0])) == (
        False, "InvalidParameter", "ciphertext exceeds configured chunk_size")
    assert ok(t.stream_decrypt_chunk(decryptor(key, os.urandom(4) + base[4:], 40), *split(frames[0])))
    for other_key, other_base in [(key, base[:11] + bytes([base[11] ^ 1])), (os.urandom(32), base)]:
        assert t.stream_decrypt_chunk(decryptor(other_key, other_base), *split(frames[0])) == DECRYPTION


def test_encryptor_counter_limit(secrets):
    key, base = secrets
    enc = encryptor(key, base)
    t.stream_set_index(enc, LAST - 1)
    assert ok(t.stream_encrypt_chunk(enc, b"a")) == oracle_frame(key, base, LAST - 1, b"a")
    assert t.stream_encrypt_chunk(enc, b"b") == OVERFLOW
    assert t.stream_encryptor_state(enc)[0] == LAST
    assert ok(t.stream_finalize(enc)) == oracle_frame(key, base, LAST, b"")


def test_decryptor_counter_limit(secrets):
    key, base = secrets
    dec = decryptor(key, base)
    t.stream_set_index(dec, LAST)
    assert t.stream_decrypt_chunk(dec, *split(oracle_frame(key, base, LAST, b"z"))) == OVERFLOW
    assert t.stream_decryptor_state(dec) == (LAST, 64, False)
    assert t.stream_process_eof(dec, oracle_frame(key, base, LAST, b"")[4:]) == OVERFLOW
    assert t.stream_decryptor_state(dec) == (LAST, 64, True)


@pytest.mark.parametrize("level,capsule_len", [(0, 768), (1, 1088), (2, 1568)])
def test_header_write_and_split(level, capsule_len):
    capsule, base = os.urandom(capsule_len), os.urandom(12)
    header = t.stream_write_header(capsule, base, 65536)
    assert len(header) == capsule_len + 16 and header.endswith(b"\x00\x01\x00\x00")
    assert ok(t.stream_split_header(header + b"frame", level)) == (capsule, base, 65536)
    assert t.stream_split_header(header[:-1], level) == (
        False, "InvalidParameter", "stream header too short for the given security level")
