"""The age payload binding (_korvix_native._age_payload_new, korvix.age's engine): runs of
64 KiB ChaCha20-Poly1305 chunks, checked against chunks sealed one at a time with the
`cryptography` package (c2sp.org/age: HKDF-SHA-256 payload key, nonce = 11-byte big-endian
counter || final flag, empty associated data)."""

import os
import struct

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import _korvix_native as native
from korvix import DecryptionError, InvalidParameterError

CHUNK = 64 << 10
SEALED = CHUNK + 16
RUN = 16 * CHUNK


def oracle_key(file_key, nonce):
    return HKDF(hashes.SHA256(), 32, salt=nonce, info=b"payload").derive(file_key)


def oracle_chunk(key, counter, plain, final):
    return ChaCha20Poly1305(key).encrypt(struct.pack(">3xQB", counter, final), plain, None)


def oracle_payload(key, data, final_at=None):
    """The chunks of `data`, the last one (or chunk `final_at`) flagged final."""
    pieces = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]
    last = len(pieces) - 1 if final_at is None else final_at
    return [oracle_chunk(key, n, piece, n == last) for n, piece in enumerate(pieces)]


@pytest.fixture
def keys():
    file_key, nonce = os.urandom(16), os.urandom(16)
    return file_key, nonce, oracle_key(file_key, nonce)


# Sizes around the chunk and the run edges; `runs` is how the plaintext is cut into calls
# of whole chunks before the final call.
@pytest.mark.parametrize("size,runs", [
    (0, []), (1, []), (CHUNK - 1, []), (CHUNK, []), (CHUNK + 1, []),
    (CHUNK + 1, [CHUNK]), (2 * CHUNK, [CHUNK]),  # the last full chunk is the final one
    (RUN - 1, [RUN - CHUNK]), (RUN, [RUN - CHUNK]), (RUN + 1, [RUN]),
    (3 * RUN + 5, [RUN, RUN, 0, RUN]),  # an empty inner call seals nothing
])
def test_runs_match_chunks_sealed_one_at_a_time(keys, size, runs):
    file_key, nonce, key = keys
    data = os.urandom(size)
    expected = b"".join(oracle_payload(key, data))
    sealer, at, parts = native._age_payload_new(file_key, nonce), 0, []
    for run in runs:
        parts.append(sealer.seal(data[at:at + run]))
        at += run
    parts.append(sealer.seal_final(data[at:]))
    assert b"".join(parts) == expected
    opener = native._age_payload_new(file_key, nonce)
    whole = len(expected) - len(expected) % SEALED
    inner = opener.open(expected[:whole])  # stops before the final chunk (full or not)
    assert opener.open_final(expected[len(inner) // CHUNK * SEALED:]) == data[len(inner):]


@pytest.mark.parametrize("bad", [0, 1, 5])
def test_open_stops_at_a_forged_chunk(keys, bad):
    """The chunks before it come out, nothing from it or after it; it then fails as the final
    chunk too."""
    file_key, nonce, key = keys
    data = os.urandom(6 * CHUNK + 7)
    chunks = oracle_payload(key, data)
    chunks[bad] = bytes([chunks[bad][0] ^ 1]) + chunks[bad][1:]
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(b"".join(chunks[:6])) == data[:bad * CHUNK]
    with pytest.raises(DecryptionError):
        opener.open_final(chunks[bad])
    assert opener.open(b"".join(chunks[bad + 1:6])) == b""  # the counter stayed on `bad`


def test_a_full_final_chunk_inside_a_run_ends_the_payload(keys):
    file_key, nonce, key = keys
    data = os.urandom(4 * CHUNK)
    chunks = oracle_payload(key, data, final_at=1)
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(b"".join(chunks)) == data[:CHUNK]
    assert opener.open_final(chunks[1]) == data[CHUNK:2 * CHUNK]
    with pytest.raises(InvalidParameterError, match="ended"):
        opener.open(chunks[2])


def test_a_chunk_in_the_wrong_place_does_not_open(keys):
    """Swapped inner chunks and an inner chunk presented as final both fail."""
    file_key, nonce, key = keys
    data = os.urandom(3 * CHUNK)
    chunks = oracle_payload(key, data)
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(chunks[1] + chunks[0]) == b""
    assert opener.open(chunks[0]) == data[:CHUNK]
    with pytest.raises(DecryptionError):
        opener.open_final(chunks[1])


@pytest.mark.parametrize("call,arg,message", [
    ("seal", b"x", "whole 64 KiB chunks"),
    ("seal", bytes(CHUNK + 1), "whole 64 KiB chunks"),
    ("open", bytes(SEALED - 1), "whole 64 KiB chunks"),
    ("open", bytes(SEALED + 1), "whole 64 KiB chunks"),
    ("open_final", bytes(15), "a tag and at most 64 KiB"),
    ("open_final", bytes(SEALED + 1), "a tag and at most 64 KiB"),
])
def test_malformed_runs_are_refused(keys, call, arg, message):
    payload = native._age_payload_new(*keys[:2])
    with pytest.raises(InvalidParameterError, match=message):
        getattr(payload, call)(arg)


@pytest.mark.parametrize("file_key,nonce", [(bytes(15), bytes(16)), (bytes(16), bytes(17))])
def test_key_and_nonce_sizes(file_key, nonce):
    with pytest.raises(InvalidParameterError, match="16 bytes"):
        native._age_payload_new(file_key, nonce)


@pytest.mark.parametrize("call", ["seal", "seal_final", "open", "open_final"])
def test_nothing_after_the_final_chunk(keys, call):
    payload = native._age_payload_new(*keys[:2])
    payload.seal_final(b"end")
    with pytest.raises(InvalidParameterError, match="ended"):
        getattr(payload, call)(b"")
