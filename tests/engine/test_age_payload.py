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
        parts.append(sealer.seal(data[at:at + run], None))
        at += run
    parts.append(sealer.seal_final(data[at:], None))
    assert b"".join(parts) == expected
    opener = native._age_payload_new(file_key, nonce)
    whole = len(expected) - len(expected) % SEALED
    inner = opener.open(expected[:whole], None)  # stops before the final chunk (full or not)
    assert opener.open_final(expected[len(inner) // CHUNK * SEALED:], None) == data[len(inner):]


@pytest.mark.parametrize("bad", [0, 1, 5])
def test_open_stops_at_a_forged_chunk(keys, bad):
    """The chunks before it come out, nothing from it or after it; it then fails as the final
    chunk too."""
    file_key, nonce, key = keys
    data = os.urandom(6 * CHUNK + 7)
    chunks = oracle_payload(key, data)
    chunks[bad] = bytes([chunks[bad][0] ^ 1]) + chunks[bad][1:]
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(b"".join(chunks[:6]), None) == data[:bad * CHUNK]
    with pytest.raises(DecryptionError):
        opener.open_final(chunks[bad], None)
    assert opener.open(b"".join(chunks[bad + 1:6]), None) == b""  # the counter stayed on `bad`


def test_a_full_final_chunk_inside_a_run_ends_the_payload(keys):
    file_key, nonce, key = keys
    data = os.urandom(4 * CHUNK)
    chunks = oracle_payload(key, data, final_at=1)
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(b"".join(chunks), None) == data[:CHUNK]
    assert opener.open_final(chunks[1], None) == data[CHUNK:2 * CHUNK]
    with pytest.raises(InvalidParameterError, match="ended"):
        opener.open(chunks[2], None)


def test_a_chunk_in_the_wrong_place_does_not_open(keys):
    """Swapped inner chunks and an inner chunk presented as final both fail."""
    file_key, nonce, key = keys
    data = os.urandom(3 * CHUNK)
    chunks = oracle_payload(key, data)
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(chunks[1] + chunks[0], None) == b""
    assert opener.open(chunks[0], None) == data[:CHUNK]
    with pytest.raises(DecryptionError):
        opener.open_final(chunks[1], None)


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
        getattr(payload, call)(arg, None)


@pytest.mark.parametrize("file_key,nonce", [(bytes(15), bytes(16)), (bytes(16), bytes(17))])
def test_key_and_nonce_sizes(file_key, nonce):
    with pytest.raises(InvalidParameterError, match="16 bytes"):
        native._age_payload_new(file_key, nonce)


@pytest.mark.parametrize("call", ["seal", "seal_final", "open", "open_final"])
def test_nothing_after_the_final_chunk(keys, call):
    payload = native._age_payload_new(*keys[:2])
    payload.seal_final(b"end", None)
    with pytest.raises(InvalidParameterError, match="ended"):
        getattr(payload, call)(b"", None)


def test_into_a_callers_buffer(keys):
    """The result lands at the start of `out` and its length comes back; of a run that stops
    at a forged chunk, the plaintext from that chunk on is zeros, not unverified data."""
    file_key, nonce, key = keys
    data = os.urandom(4 * CHUNK)
    chunks = oracle_payload(key, data)
    out = bytearray(b"\xaa" * (5 * SEALED))
    sealer = native._age_payload_new(file_key, nonce)
    assert sealer.seal(data[:3 * CHUNK], out) == 3 * SEALED
    assert out[:3 * SEALED] == b"".join(chunks[:3]) and out[3 * SEALED:] == b"\xaa" * (2 * SEALED)
    chunks[2] = bytes(SEALED)
    out[:] = b"\xaa" * len(out)
    opener = native._age_payload_new(file_key, nonce)
    assert opener.open(memoryview(b"".join(chunks)), out) == 2 * CHUNK
    assert out[:2 * CHUNK] == data[:2 * CHUNK] and out[2 * CHUNK:4 * CHUNK] == bytes(2 * CHUNK)


@pytest.mark.parametrize("out,error,message", [
    (bytearray(CHUNK - 1), InvalidParameterError, "smaller than the result"),
    ("same", InvalidParameterError, "overlaps"),
    (bytes(SEALED), BufferError, "not writable"),
], ids=["small", "overlapping", "read-only"])
def test_unusable_output_buffers(keys, out, error, message):
    block = bytearray(4 * SEALED)  # two chunks of data, then room for them
    opener = native._age_payload_new(*keys[:2])
    with pytest.raises(error, match=message):
        opener.open(memoryview(block)[:2 * SEALED], memoryview(block)[SEALED:] if out == "same" else out)


@pytest.mark.parametrize("change", [None, "header", "mac", "key"])
def test_header_mac(change):
    """HMAC-SHA-256 of the header under HKDF(file key, "", "header"), as built with the
    `cryptography` package; any change to the header, the MAC or the key fails it."""
    from cryptography.hazmat.primitives import hmac

    file_key, header = os.urandom(16), b"age-encryption.org/v1\n-> X25519 abc\nbody\n---"
    mac_key = HKDF(hashes.SHA256(), 32, salt=None, info=b"header").derive(file_key)
    signer = hmac.HMAC(mac_key, hashes.SHA256())
    signer.update(header)
    mac = signer.finalize()
    if change == "header":
        header = header[:-1] + b"="
    elif change == "mac":
        mac = mac[:31] + bytes([mac[31] ^ 0x80])
    elif change == "key":
        file_key = bytes([file_key[0] ^ 1]) + file_key[1:]
    assert native._age_header_mac_matches(file_key, header, mac) is (change is None)
