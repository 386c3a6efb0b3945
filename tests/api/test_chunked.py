"""korvix.chunked: Cobblestone-128/-256 (c2sp.org/chunked-encryption) against the published
vectors through every interface (streaming, one call, random access), against
`cryptography.cobblestone` both ways, and the random-access reader's promises: only the
touched chunks are read and verified, the length is authenticated before it is used, damage
fails only the reads that touch it."""

import hashlib
import io
import json
import mmap
import os
import pathlib
import random
import threading
import zlib

import pytest
from cryptography import cobblestone as peer

from helpers import run_threads
from korvix import DecryptionError, InvalidParameterError, chunked

C, TAG, HEADER = 16384, 16, 56
SEALED = C + TAG
VECTORS = pathlib.Path(__file__).parents[1] / "vectors" / "chunked"
SUITES = {16: (chunked.Cobblestone128Encryptor, chunked.Cobblestone128Decryptor,
               peer.Cobblestone128Encryptor, peer.Cobblestone128Decryptor),
          32: (chunked.Cobblestone256Encryptor, chunked.Cobblestone256Decryptor,
               peer.Cobblestone256Encryptor, peer.Cobblestone256Decryptor)}


def load_vectors():
    cases = []
    for path in sorted(VECTORS.glob("*_test.json")):
        for group in json.loads(path.read_text())["testGroups"]:
            for case in group["tests"]:
                case = dict(case, ct=zlib.decompress(bytes.fromhex(case["ct"])),
                            key=bytes.fromhex(case["key"]), ctx=bytes.fromhex(case["ctx"]))
                cases.append(pytest.param(case, id=f"{case['tcId']}-{case['comment']}"[:60]))
    return cases


VECTOR_CASES = load_vectors()


def refused(case):
    """What refuses a vector: the key size check, or verification."""
    return InvalidParameterError if "InvalidKeySize" in case["flags"] else chunked.InvalidTagError


def sha512(data):
    return hashlib.sha512(data).hexdigest()


@pytest.mark.parametrize("case", VECTOR_CASES)
def test_vectors_streaming(case):
    """Pieces that straddle chunks; an invalid vector releases at most the valid prefix the
    vector names (PartialPlaintext), then fails, and keeps failing."""
    if "InvalidKeySize" in case["flags"]:
        with pytest.raises(InvalidParameterError):
            chunked.Cobblestone128Decryptor(case["key"], case["ctx"])
        return
    dec = chunked.Cobblestone128Decryptor(case["key"], case["ctx"])
    ct, out = case["ct"], bytearray()
    try:
        for i in range(0, len(ct), 7919):
            out += dec.update(ct[i:i + 7919])
        out += dec.finalize()
    except chunked.InvalidTagError:
        assert case["result"] == "invalid"
        allowed = case["msgLength"] if "PartialPlaintext" in case["flags"] else 0
        assert len(out) <= allowed
        if out and len(out) == allowed:
            assert sha512(out) == case["msgSha512"]
        for again in (lambda: dec.update(b"\0" * SEALED), dec.finalize):
            with pytest.raises(chunked.InvalidTagError):
                again()
        return
    assert case["result"] == "valid"
    assert len(out) == case["msgLength"] and sha512(out) == case["msgSha512"]


@pytest.mark.parametrize("case", VECTOR_CASES)
def test_vectors_one_call_and_random_access(case):
    """Whole reads succeed exactly for the valid vectors; so does authenticating the length
    (by the final chunk), except where the vector says the final chunk is valid."""
    key, ct, ctx = case["key"], case["ct"], case["ctx"]
    if case["result"] == "valid":
        message = chunked.decrypt(key, ct, context=ctx, threads=2)
        assert sha512(message) == case["msgSha512"]
        with chunked.open_decrypt(ct, key, context=ctx) as reader:
            assert reader.size() == case["msgLength"]
            assert reader.seek(0, io.SEEK_END) == len(message)
            reader.seek(0)
            assert reader.read() == message
        return
    with pytest.raises(refused(case)):
        chunked.decrypt(key, ct, context=ctx)
    if "HeaderFailure" in case["flags"]:
        with pytest.raises(refused(case)):
            chunked.open_decrypt(ct, key, context=ctx)
        return
    with chunked.open_decrypt(ct, key, context=ctx) as reader, \
            pytest.raises(chunked.InvalidTagError):
        reader.read()
    if "ValidFinalChunk" not in case["flags"]:
        with chunked.open_decrypt(ct, key, context=ctx) as reader:
            for length_query in (reader.size, lambda: reader.seek(0, io.SEEK_END)):
                with pytest.raises(chunked.InvalidTagError):
                    length_query()


@pytest.mark.parametrize("case", [c for c in VECTOR_CASES if c.values[0]["result"] == "valid"])
def test_vectors_encrypt_again_under_their_salt(case):
    """The derivation bit for bit: the vector's salt gives its header and its ciphertext."""
    message = chunked.decrypt(case["key"], case["ct"], context=case["ctx"])
    header, key = chunked._seal_key(memoryview(case["key"]), case["ctx"], case["ct"][:24])
    assert header == case["ct"][:HEADER]
    assert key.seal(0, message, True, header) == case["ct"]


# --------------------------------------------------------------- interop

SIZES = [0, 1, C - 1, C, C + 1, (1 << 20) + 3]


@pytest.mark.parametrize("key_size", [16, 32])
@pytest.mark.parametrize("size", SIZES)
def test_interop_with_cryptography_both_ways(key_size, size):
    ours_enc, ours_dec, their_enc, their_dec = SUITES[key_size]
    key, ctx, data = os.urandom(key_size), b"interop", os.urandom(size)
    # ours -> theirs: one call, and streaming in odd pieces
    dec = their_dec(key, ctx)
    assert dec.update(chunked.encrypt(key, data, context=ctx)) + dec.finalize() == data
    enc = ours_enc(key, ctx)
    ct = b"".join(enc.update(data[i:i + 5000]) for i in range(0, size, 5000)) + enc.finalize()
    dec = their_dec(key, ctx)
    assert dec.update(ct) + dec.finalize() == data
    # theirs -> ours
    enc = their_enc(key, ctx)
    ct = enc.update(data) + enc.finalize()
    assert chunked.decrypt(key, ct, context=ctx) == data
    dec = ours_dec(key, ctx)
    assert b"".join(dec.update(ct[i:i + 5000]) for i in range(0, len(ct), 5000)) + \
        dec.finalize() == data
    with chunked.open_decrypt(ct, key, context=ctx) as reader:
        assert reader.read() == data


# Piece sizes that cross the header, chunk boundaries, and land exactly on them.
PIECES = [[0], [10, 46, C], [C - 1, 1, 1, 3 * C + 5], [3 * SEALED + 100], [C, C, 0, 7]]


@pytest.mark.parametrize("key_size", [16, 32])
@pytest.mark.parametrize("pieces", PIECES)
def test_streaming_matches_cryptography_call_by_call(key_size, pieces):
    """Each update hands out what cryptography's hands out, and update_into takes the same
    buffer size: exactly what the call writes, one byte less refused."""
    ours_enc, ours_dec, their_enc, their_dec = SUITES[key_size]
    key = os.urandom(key_size)
    ours, theirs = ours_enc(key), their_enc(key, b"")
    parts, message = [], b""
    for n in pieces:
        data = os.urandom(n)
        message += data
        need = len(theirs.update(data))
        if need:  # a refused call changes nothing
            with pytest.raises(InvalidParameterError, match=f"buf must be at least {need} bytes"):
                ours.update_into(data, bytearray(need - 1))
        buf = bytearray(need)
        assert ours.update_into(data, buf) == need
        parts.append(bytes(buf))
    ct = b"".join(parts) + ours.finalize()
    dec = their_dec(key, b"")
    assert dec.update(ct) + dec.finalize() == message
    # the decryptor hands out each chunk as soon as it is complete, as cryptography's does:
    # cuts at odd places, and exactly at the header's and the chunks' ends
    for cuts in (range(0, len(ct), 7000), [0, HEADER, *range(HEADER + SEALED, len(ct), SEALED)]):
        ours, theirs = ours_dec(key), their_dec(key, b"")
        for i, j in zip(cuts, [*cuts[1:], len(ct)]):
            assert len(ours.update(ct[i:j])) == len(theirs.update(ct[i:j]))


def test_one_message_per_object_and_key_sizes():
    key = os.urandom(16)
    enc = chunked.Cobblestone128Encryptor(key, context=b"c")
    ct = enc.update(b"abc") + enc.finalize()
    dec = chunked.Cobblestone128Decryptor(key, b"c")
    assert dec.update(ct) + dec.finalize() == b"abc"
    for used in (enc, dec):
        for call in (lambda used=used: used.update(b""), used.finalize):
            with pytest.raises(InvalidParameterError, match="already finalized"):
                call()
    for cls in (chunked.Cobblestone128Encryptor, chunked.Cobblestone128Decryptor):
        with pytest.raises(InvalidParameterError, match="16 bytes"):
            cls(os.urandom(32))
    for cls in (chunked.Cobblestone256Encryptor, chunked.Cobblestone256Decryptor):
        with pytest.raises(InvalidParameterError, match="32 bytes"):
            cls(key)
    assert len(chunked.Cobblestone256Encryptor.generate_key()) == 32
    assert issubclass(chunked.InvalidTagError, DecryptionError)
    assert issubclass(chunked.InvalidTagError, ValueError)


# --------------------------------------------------------------- damage

KEY = bytes(range(16))
MESSAGE = random.Random(7).randbytes(20 * C + 1234)
CT = chunked.encrypt(KEY, MESSAGE, context=b"doc")


@pytest.mark.parametrize("ct", [
    CT[:-1], CT[:-TAG - 1234], CT[:HEADER + 5 * SEALED], CT[:HEADER + TAG - 1], CT[:40],
    CT + b"\0", CT + CT[HEADER + 3 * SEALED:HEADER + 4 * SEALED], CT[:-1234 - TAG] + CT[-TAG:],
], ids=["last-byte", "final-chunk", "at-boundary", "short-tag", "header", "extra-byte",
        "extra-chunk", "final-cut-keeping-tag"])
def test_cut_or_extended_ciphertexts_fail_everywhere(ct):
    with pytest.raises(chunked.InvalidTagError):
        chunked.decrypt(KEY, ct, context=b"doc")
    dec = chunked.Cobblestone128Decryptor(KEY, b"doc")
    with pytest.raises(chunked.InvalidTagError):
        dec.update(ct)
        dec.finalize()
    with pytest.raises(chunked.InvalidTagError):
        with chunked.open_decrypt(ct, KEY, context=b"doc") as reader:
            reader.seek(0, io.SEEK_END)


@pytest.mark.parametrize("key, context", [(KEY, b"Doc"), (KEY, b""), (bytes(16), b"doc")],
                         ids=["context", "no-context", "key"])
def test_a_wrong_key_or_context_fails_before_any_chunk(key, context):
    for start in (lambda: chunked.decrypt(key, CT, context=context),
                  lambda: chunked.Cobblestone128Decryptor(key, context).update(CT[:HEADER]),
                  lambda: chunked.open_decrypt(CT, key, context=context)):
        with pytest.raises(chunked.InvalidTagError, match="commitment"):
            start()


def test_a_damaged_middle_chunk_fails_only_the_reads_that_touch_it():
    damaged = bytearray(CT)
    damaged[HEADER + 7 * SEALED + 99] ^= 0x40  # inside chunk 7
    with chunked.open_decrypt(bytes(damaged), KEY, context=b"doc") as reader:
        assert reader.size() == len(MESSAGE)  # the final chunk is intact
        for offset, length in [(0, 7 * C), (8 * C, 5000), (7 * C - 10, 10), (8 * C, 0)]:
            reader.seek(offset)
            assert reader.read(length) == MESSAGE[offset:offset + length]
        for offset, length in [(7 * C, 1), (7 * C - 1, 2), (8 * C - 1, 1), (0, -1)]:
            reader.seek(offset)
            with pytest.raises(chunked.InvalidTagError, match="chunk"):
                reader.read(length)
    for offset in (0, 9 * C):  # from the start too: nothing else is read
        assert chunked.decrypt_range(bytes(damaged), KEY, offset, 100, context=b"doc") == \
            MESSAGE[offset:offset + 100]


# --------------------------------------------------------------- random access

class CountingSource(io.BytesIO):
    """A seekable source that counts the bytes read from it."""

    read_bytes = 0

    def read(self, size=-1):
        data = super().read(size)
        self.read_bytes += len(data)
        return data


@pytest.mark.parametrize("kind", ["file", "bytes", "path", "mmap"])
def test_random_reads_match_slices_and_read_little(kind, tmp_path):
    rng = random.Random(11)
    path = tmp_path / "m.cbl"
    path.write_bytes(CT)
    if kind == "mmap":
        with open(path, "rb") as f:
            src = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    else:
        src = {"file": CountingSource(CT), "bytes": bytearray(CT), "path": path}[kind]
    with chunked.open_decrypt(src, KEY, context=b"doc") as reader:
        for _ in range(60):
            offset = rng.randrange(len(MESSAGE) - 4096)
            before = getattr(src, "read_bytes", 0)
            assert reader.seek(offset) == offset
            assert reader.read(4096) == MESSAGE[offset:offset + 4096]
            assert reader.tell() == offset + 4096
            if kind == "file":  # one chunk, or two where the read straddles them
                assert src.read_bytes - before <= 2 * SEALED
        for offset, length in [(0, 1), (len(MESSAGE) - 5, 100), (len(MESSAGE), 10), (C - 3, 2 * C)]:
            reader.seek(offset)
            assert reader.read(length) == MESSAGE[offset:offset + length]
        buf = bytearray(3000)
        reader.seek(5 * C - 1000)
        assert reader.readinto(buf) == 3000 and buf == MESSAGE[5 * C - 1000:5 * C + 2000]
    if kind == "mmap":
        src.close()


def test_reader_refusals():
    with pytest.raises(InvalidParameterError, match="seekable"):
        chunked.open_decrypt(NonSeekable(CT), KEY, context=b"doc")
    with pytest.raises(InvalidParameterError, match="past the end"):
        chunked.decrypt_range(CT, KEY, len(MESSAGE) - 5, 6, context=b"doc")
    reader = chunked.open_decrypt(CT, KEY, context=b"doc")
    with pytest.raises(ValueError, match="negative seek"):
        reader.seek(-1)
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        reader.read(1)


class NonSeekable(io.BytesIO):
    def seekable(self):
        return False


# --------------------------------------------------------------- threads


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_one_call_on_several_threads_gives_the_same_bytes(threads):
    data = os.urandom(5 * (1 << 20) + 77)
    ct = chunked.encrypt(KEY, data, threads=threads)
    assert chunked.decrypt(KEY, ct, threads=1) == data
    assert chunked.decrypt(KEY, ct, threads=threads) == data
    buf = bytearray(chunked.ciphertext_size(len(data)) + 10)
    n = chunked.encrypt_into(KEY, data, buf, threads=threads)
    out = bytearray(len(data))
    assert chunked.decrypt_into(KEY, memoryview(buf)[:n], out, threads=threads) == len(data)
    assert out == data
    damaged = bytearray(ct)
    damaged[-(3 << 20)] ^= 1
    with pytest.raises(chunked.InvalidTagError):
        chunked.decrypt_into(KEY, damaged, out, threads=threads)
    assert out == bytes(len(data))


def test_a_stream_in_use_by_another_thread_is_refused():
    enc = chunked.Cobblestone128Encryptor(KEY)
    started, go_on = threading.Event(), threading.Event()
    real = enc._key

    class SlowKey:
        def seal(self, *args):
            started.set()
            go_on.wait(10)
            return real.seal(*args)

    enc._key = SlowKey()
    worker = threading.Thread(target=enc.update, args=(bytes(C),))
    worker.start()
    started.wait(10)
    try:
        with pytest.raises(RuntimeError, match="in use by another thread"):
            enc.update(b"x")
    finally:
        go_on.set()
        worker.join()


def test_a_shared_reader_serialises_its_callers():
    """Threads reading one reader in turns get pieces that tile the message exactly."""
    pieces, lock = [], threading.Lock()
    with chunked.open_decrypt(CountingSource(CT), KEY, context=b"doc") as reader:
        def job(i):
            while piece := reader.read(1000 + 333 * i):
                with lock:
                    pieces.append(piece)

        run_threads(job, 4)
    # Every read but the one that meets the end returns all it asked for (1000 bytes or
    # more, unique in the random message); that last one may be a few bytes, found only
    # as the message's tail.
    placed = [(MESSAGE.find(p) if len(p) >= 1000 else len(MESSAGE) - len(p), p) for p in pieces]
    assert all(MESSAGE[a:a + len(p)] == p for a, p in placed)
    offsets = sorted((a, len(p)) for a, p in placed)
    assert offsets[0][0] == 0
    for (a, n), (b, _) in zip(offsets, offsets[1:]):
        assert a + n == b
    assert sum(n for _, n in offsets) == len(MESSAGE)


def test_a_refused_update_changes_nothing():
    """A call refused by the engine (buf overlapping data) leaves the encryptor where it was."""
    key = os.urandom(16)
    enc = chunked.Cobblestone128Encryptor(key)
    area = bytearray(3 * SEALED)
    data = memoryview(area)[:C + 5]
    with pytest.raises(InvalidParameterError, match="overlap"):
        enc.update_into(data, memoryview(area)[100:])
    ct = enc.update(bytes(data)) + enc.finalize()
    assert chunked.decrypt(key, ct) == bytes(data)
