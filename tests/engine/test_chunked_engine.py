"""The chunked-encryption engine through _korvix_native's _ChunkKey (raw mode: AES-GCM key and
base nonce given): runs of chunks against chunks sealed one by one with the `cryptography`
package's AESGCM, the published vectors with their 56-byte header removed, the size rules
and the 2^38 chunk limit, in-place and mutable inputs, and one key shared by threads."""

import hashlib
import json
import os
import pathlib
import zlib

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _korvix_native as native
from helpers import run_threads
from korvix import DecryptionError, InvalidParameterError

C, TAG = 16384, 16
SEALED = C + TAG
VECTORS = pathlib.Path(__file__).parents[1] / "vectors" / "chunked"


def oracle_run(key, base, first, data, final):
    """Chunks first, first + 1, ... of `data`, each sealed alone: nonce = base XOR index."""
    pieces = [data[i:i + C] for i in range(0, len(data), C)]
    if final and len(data) % C == 0:
        pieces.append(b"")
    nonce = int.from_bytes(base, "big")
    return b"".join(AESGCM(key).encrypt((nonce ^ (first + i)).to_bytes(12, "big"), p, None)
                    for i, p in enumerate(pieces))


@pytest.fixture(params=[16, 32], ids=["aes128", "aes256"])
def raw(request):
    key, base = os.urandom(request.param), os.urandom(12)
    return key, base, native._chunked_raw_key(key, base)


# Indices where a wrong nonce layout shows: the counter crossing a byte, 32 bits, and the
# last index below 2^38.
@pytest.mark.parametrize("first, size, final", [
    (0, 0, True), (0, 1, True), (0, C - 1, True), (0, C, True), (0, C, False),
    (250, 9 * C + 7, True), (2**32 - 2, 3 * C, False), (2**38 - 3, 2 * C + 5, True),
])
def test_runs_match_chunks_sealed_one_by_one(raw, first, size, final):
    key, base, ck = raw
    data = os.urandom(size)
    sealed = ck.seal(first, data, final, b"")
    assert sealed == oracle_run(key, base, first, data, final)
    assert ck.open(first, sealed, final, b"") == data
    buf = bytearray(len(sealed))
    assert ck.seal_into(first, data, final, buf) == len(sealed) and buf == sealed


def test_a_message_sealed_in_runs_is_the_message_sealed_at_once(raw):
    _, _, ck = raw
    data = os.urandom(7 * C + 100)
    whole = ck.seal(0, data, True, b"")
    pieces = [ck.seal(0, data[:2 * C], False, b""), ck.seal(2, data[2 * C:5 * C], False, b""),
              ck.seal(5, data[5 * C:], True, b"")]
    assert b"".join(pieces) == whole
    # Any run of it opens alone at its index; the wrong index does not.
    assert ck.open(3, whole[3 * SEALED:5 * SEALED], False, b"") == data[3 * C:5 * C]
    with pytest.raises(DecryptionError):
        ck.open(4, whole[3 * SEALED:5 * SEALED], False, b"")
    assert ck.open(0, b"", False, b"abc") == b"abc"  # the prefix comes first


@pytest.mark.parametrize("first, size, final", [
    (2**38 - 1, 0, True),        # the last index there is
    (2**38 - 2, C, False),
])
def test_the_last_chunk_index_is_2_to_38_minus_1(raw, first, size, final):
    _, _, ck = raw
    sealed = ck.seal(first, bytes(size), final, b"")
    assert ck.open(first, sealed, final, b"") == bytes(size)


@pytest.mark.parametrize("call", [
    lambda ck: ck.seal(2**38, b"", True, b""),
    lambda ck: ck.seal(2**38 - 1, bytes(C), True, b""),  # its final chunk would be 2^38
    lambda ck: ck.open(2**38, bytes(TAG), True, b""),
    lambda ck: ck.seal(0, bytes(C + 1), False, b""),    # not final: whole chunks only
    lambda ck: ck.open(0, bytes(SEALED + 1), False, b""),
    lambda ck: ck.open(0, bytes(SEALED + TAG - 1), True, b""),  # final chunk shorter than a tag
    lambda ck: ck.open(0, b"", True, b""),
    lambda ck: ck.seal_into(0, b"x", True, bytearray(TAG)),  # buf one byte short
    lambda ck: ck.open_into(0, bytes(TAG + 1), True, bytearray(2)),
], ids=["seal-index", "seal-past-limit", "open-index", "seal-partial", "open-partial",
        "open-short-tag", "open-empty", "seal-buf-size", "open-buf-size"])
def test_sizes_and_indices_no_run_has_are_refused(raw, call):
    with pytest.raises(InvalidParameterError):
        call(raw[2])


def test_open_in_place_and_from_a_mutable_buffer(raw):
    _, _, ck = raw
    data = os.urandom(3 * C + 99)
    sealed = ck.seal(0, data, True, b"")
    # In place: the plaintext moves down over the tags as each chunk opens.
    area = bytearray(sealed)
    view = memoryview(area)
    assert ck.open_into(0, view, True, view[:len(data)]) == len(data)
    assert area[:len(data)] == data
    # A bytearray is copied chunk by chunk into buf before it is opened.
    out = bytearray(len(data))
    assert ck.open_into(0, bytearray(sealed), True, out) == len(data) and out == data
    assert ck.open(0, bytearray(sealed), True, b"") == data


@pytest.mark.parametrize("where", [0, SEALED + 5, 2 * SEALED + 10, -1],
                         ids=["first-body", "second-body", "last-body", "last-tag"])
def test_a_damaged_chunk_fails_the_run_and_zeroes_buf(raw, where):
    _, _, ck = raw
    data = os.urandom(2 * C + 50)
    sealed = bytearray(ck.seal(7, data, True, b""))
    sealed[where] ^= 1
    out = bytearray(b"\xaa" * len(data))
    with pytest.raises(DecryptionError):
        ck.open_into(7, bytes(sealed), True, out)
    assert out == bytes(len(data))


def test_buf_overlapping_data_is_refused(raw):
    _, _, ck = raw
    area = bytearray(3 * SEALED)
    view = memoryview(area)
    with pytest.raises(InvalidParameterError, match="overlap"):
        ck.seal_into(0, view[:C], False, view[100:100 + SEALED])
    with pytest.raises(InvalidParameterError, match="overlap"):
        ck.open_into(0, view[10:10 + SEALED], False, view[:C])


def test_raw_key_sizes_are_checked():
    with pytest.raises(InvalidParameterError):
        native._chunked_raw_key(bytes(24), bytes(12))
    with pytest.raises(InvalidParameterError):
        native._chunked_raw_key(bytes(16), bytes(11))


def load_vectors():
    cases = []
    for path in sorted(VECTORS.glob("*_test.json")):
        for group in json.loads(path.read_text())["testGroups"]:
            for case in group["tests"]:
                if "HeaderFailure" not in case["flags"]:
                    cases.append(pytest.param(case, id=f"{path.stem[-12:]}-{case['tcId']}"))
    return cases


@pytest.mark.parametrize("case", load_vectors())
def test_vectors_in_raw_mode(case):
    """The vectors without the HeaderFailure flag, header removed, under aeadKey and
    baseNonce; a valid one seals back to the same bytes."""
    body = zlib.decompress(bytes.fromhex(case["ct"]))[56:]
    ck = native._chunked_raw_key(bytes.fromhex(case["aeadKey"]), bytes.fromhex(case["baseNonce"]))
    if case["result"] == "valid":
        message = ck.open(0, body, True, b"")
        assert len(message) == case["msgLength"]
        assert hashlib.sha512(message).hexdigest() == case["msgSha512"]
        assert ck.seal(0, message, True, b"") == body
    else:
        with pytest.raises((DecryptionError, InvalidParameterError)):
            ck.open(0, body, True, b"")


def test_one_key_serves_many_threads(raw):
    _, _, ck = raw
    messages = [os.urandom(i * 5000 + 17) for i in range(8)]
    expected = [ck.seal(0, m, True, b"") for m in messages]

    def job(i):
        for _ in range(20):
            sealed = ck.seal(0, messages[i], True, b"")
            assert sealed == expected[i]
            assert ck.open(0, sealed, True, b"") == messages[i]

    run_threads(job, len(messages))


@pytest.mark.parametrize("size, parts", [(0, 1), (C, 2), (10 * C + 3, 3), (10 * C, 11)])
def test_a_job_in_shares_is_the_whole_run(raw, size, parts):
    _, _, ck = raw
    data = os.urandom(size)
    sealed = ck.seal(0, data, True, b"head")
    seal = native._chunked_seal_job(ck, data, b"head", parts)
    run_threads(seal.run, parts)
    assert seal.result() == sealed
    opened = native._chunked_open_job(ck, bytearray(sealed[4:]), parts)
    for i in reversed(range(parts)):  # shares in any order
        opened.run(i)
    assert opened.result() == data


def test_a_job_hands_out_nothing_unfinished_or_unverified(raw):
    _, _, ck = raw
    sealed = bytearray(ck.seal(0, os.urandom(4 * C), True, b""))
    job = native._chunked_seal_job(ck, bytes(4 * C), b"", 2)
    job.run(0)
    with pytest.raises(InvalidParameterError, match="did not run"):
        job.result()
    with pytest.raises(InvalidParameterError, match="runs once"):
        job.run(0)
    with pytest.raises(InvalidParameterError, match="runs once"):
        job.run(2)
    sealed[3 * SEALED] ^= 1  # chunk 3, in the second share
    job = native._chunked_open_job(ck, bytes(sealed), 2)
    job.run(0)
    with pytest.raises(DecryptionError):
        job.run(1)
    with pytest.raises(DecryptionError):
        job.result()
    for parts in (0, 65, 6):  # 4 full chunks and the final one: 5 at most
        with pytest.raises(InvalidParameterError, match="parts"):
            native._chunked_seal_job(ck, bytes(4 * C), b"", parts)


def test_derived_keys_follow_the_header():
    """A key made for a header opens under that header only: another salt or commitment, or
    the other key size for the same bytes, fails the commitment check."""
    input_key, context = os.urandom(32), b"ctx"
    header, ck = native._chunked_seal_key(input_key, context, None)
    assert native._chunked_seal_key(input_key, context, None)[0][:24] != header[:24]  # random salts
    sealed = ck.seal(0, b"data", True, b"")
    assert native._chunked_open_key(input_key, header, context).open(0, sealed, True, b"") == b"data"
    for key, head, ctx in [(input_key, header[:23] + bytes([header[23] ^ 1]) + header[24:], context),
                           (input_key, header[:-1] + bytes([header[-1] ^ 1]), context),
                           (input_key[:16], header, context), (input_key, header, b"")]:
        with pytest.raises(DecryptionError):
            native._chunked_open_key(key, head, ctx)


@pytest.mark.parametrize("call", [
    lambda: native._chunked_seal_key(bytes(24), b"", None),
    lambda: native._chunked_seal_key(bytes(16), b"", bytes(23)),
    lambda: native._chunked_open_key(bytes(16), bytes(55), b""),
    lambda: native._chunked_open_key(bytes(33), bytes(56), b""),
], ids=["seal-key-size", "salt-size", "header-size", "open-key-size"])
def test_derivation_sizes_are_checked(call):
    with pytest.raises(InvalidParameterError):
        call()
