"""AESGCM and ChaCha20Poly1305 through korvix.hazmat: published vectors, differential
checks against `cryptography` on every backend (forced through the test module) at
lengths around every block and vector width, tampering, and the argument rules."""

import json
import os
import random
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers import aead as peer

import _korvix_testing as t
import korvix
from helpers import forced
from korvix import hazmat

VECTORS = Path(__file__).parents[1] / "vectors"
CHACHA_VECTORS = json.loads((VECTORS / "chacha20poly1305_rfc8439.json").read_text())
GCM_VECTORS = {name: json.loads((VECTORS / name).read_text()) for name in ("aes256gcm.json", "aes128gcm.json")}
RNG = random.Random(0xAEAD)


def h(s):
    return bytes.fromhex(s)


# (our class, the peer's class, key length, the dispatched primitive behind it)
AEADS = {
    "aes128gcm": (hazmat.AESGCM, peer.AESGCM, 16, "aes_gcm"),
    "aes256gcm": (hazmat.AESGCM, peer.AESGCM, 32, "aes_gcm"),
    "chacha20poly1305": (hazmat.ChaCha20Poly1305, peer.ChaCha20Poly1305, 32, "chacha20"),
}
CASES = [(name, backend) for name, (_, _, _, prim) in AEADS.items() for backend in t.backends(prim)]


def test_rfc8439_vectors():
    for c in CHACHA_VECTORS["aead"]:
        key = hazmat.ChaCha20Poly1305(h(c["key"]))
        sealed = h(c["ciphertext"]) + h(c["tag"])
        assert key.encrypt(h(c["nonce"]), h(c["plaintext"]), h(c["aad"])) == sealed
        assert key.decrypt(h(c["nonce"]), sealed, h(c["aad"])) == h(c["plaintext"])


@pytest.mark.parametrize("name", GCM_VECTORS)
def test_gcm_vectors(name):
    for c in GCM_VECTORS[name]["encrypt"][:40]:
        key = hazmat.AESGCM(h(c["key"]))
        sealed = h(c["ct"]) + h(c["tag"])
        assert key.encrypt(h(c["iv"]), h(c["pt"]), h(c["aad"])) == sealed
        assert key.decrypt(h(c["iv"]), sealed, h(c["aad"])) == h(c["pt"])
    for c in GCM_VECTORS[name]["decrypt"][:40]:
        key, sealed = hazmat.AESGCM(h(c["key"])), h(c["ct"]) + h(c["tag"])
        if c["testPassed"]:
            assert key.decrypt(h(c["iv"]), sealed, h(c["aad"])) == h(c["pt"])
        else:
            with pytest.raises(korvix.DecryptionError):
                key.decrypt(h(c["iv"]), sealed, h(c["aad"]))


# Around every block and vector width (16, 64, 128, 256, 512, 1024), the 16 KiB
# step of the ChaCha20-Poly1305 loop and the lock release from 4096 bytes on.
LENGTHS = sorted({0, 1, 15, 16, 17} | {m + d for m in (64, 128, 256, 512, 1024, 4096, 16384) for d in (-1, 0, 1)})


@pytest.mark.parametrize("name,backend", CASES)
def test_matches_cryptography_on_every_backend(name, backend):
    ours, theirs, key_len, primitive = AEADS[name]
    for n in LENGTHS:
        key, nonce, pt = os.urandom(key_len), os.urandom(12), RNG.randbytes(n)
        aad = RNG.choice([None, b"", RNG.randbytes(RNG.choice([1, 16, 17, 100]))])
        with forced(primitive, backend):
            k = ours(key)
        sealed = theirs(key).encrypt(nonce, pt, aad)
        assert k.encrypt(nonce, pt, aad) == sealed, n
        assert k.decrypt(nonce, sealed, aad) == pt, n


def flip(data, i):
    return data[:i] + bytes([data[i] ^ 0x80]) + data[i + 1:]


@pytest.mark.parametrize("name,backend", CASES)
@pytest.mark.parametrize("n", [0, 1, 64, 5000])
def test_tampering_is_refused(name, backend, n):
    ours, _, key_len, primitive = AEADS[name]
    with forced(primitive, backend):
        k = ours(os.urandom(key_len))
    nonce, aad = os.urandom(12), os.urandom(13)
    sealed = k.encrypt(nonce, os.urandom(n), aad)
    cases = [(nonce, flip(sealed, len(sealed) - 1), aad), (nonce, flip(sealed, n), aad),  # tag bytes
             (flip(nonce, 5), sealed, aad), (nonce, sealed, flip(aad, 0)), (nonce, sealed, None),
             (nonce, sealed[:-1], aad), (nonce, sealed + b"\x00", aad)]
    if n:
        cases.append((nonce, flip(sealed, n - 1), aad))
    for tn, ts, ta in cases:
        with pytest.raises(korvix.DecryptionError):
            k.decrypt(tn, ts, ta)


@pytest.mark.parametrize("name", AEADS)
def test_bytes_like_arguments_and_keywords(name):
    ours, theirs, key_len, _ = AEADS[name]
    key, nonce, pt, aad = os.urandom(key_len), os.urandom(12), os.urandom(5000), os.urandom(9)
    k = ours(bytearray(key))
    sealed = theirs(key).encrypt(nonce, pt, aad)
    assert k.encrypt(memoryview(nonce), bytearray(pt), memoryview(aad)) == sealed
    # A mutable ciphertext is copied before it is opened in place.
    assert k.decrypt(bytearray(nonce), bytearray(sealed), bytearray(aad)) == pt
    assert k.decrypt(nonce=nonce, data=memoryview(sealed), associated_data=aad) == pt
    # No associated data: None, b"" and leaving it out are the same.
    assert k.encrypt(nonce, pt) == k.encrypt(nonce, pt, None) == k.encrypt(nonce, pt, b"")


@pytest.mark.parametrize("cls,key_len", [(hazmat.AESGCM, n) for n in (0, 8, 15, 17, 24, 31, 33, 64)]
                         + [(hazmat.ChaCha20Poly1305, n) for n in (0, 16, 31, 33, 64)])
def test_bad_key_length(cls, key_len):
    with pytest.raises(korvix.InvalidParameterError):
        cls(bytes(key_len))


@pytest.mark.parametrize("name", AEADS)
@pytest.mark.parametrize("nonce_len", [0, 8, 11, 13, 16, 24])
def test_bad_nonce_length(name, nonce_len):
    ours, _, key_len, _ = AEADS[name]
    k = ours(bytes(key_len))
    with pytest.raises(korvix.InvalidParameterError):
        k.encrypt(bytes(nonce_len), b"data", None)
    with pytest.raises(korvix.InvalidParameterError):
        k.decrypt(bytes(nonce_len), bytes(32), None)


@pytest.mark.parametrize("name", AEADS)
def test_wrong_types_and_short_ciphertext(name):
    ours, _, key_len, _ = AEADS[name]
    k = ours(bytes(key_len))
    for args in [("x" * 12, b"", None), (bytes(12), "text", None), (bytes(12), b"", "aad"), (bytes(12), None, None)]:
        with pytest.raises(TypeError):
            k.encrypt(*args)
    with pytest.raises(TypeError):
        ours("k" * key_len)
    with pytest.raises(TypeError):
        k.encrypt(bytes(12))
    for short in [b"", bytes(15)]:
        with pytest.raises(korvix.DecryptionError):
            k.decrypt(bytes(12), short, None)


# ------------------------------------------------------------- encrypt_into / decrypt_into

@pytest.mark.parametrize("name,backend", CASES)
def test_into_matches_cryptography_on_every_backend(name, backend):
    ours_cls, peer_cls, key_len, prim = AEADS[name]
    key, nonce = os.urandom(key_len), os.urandom(12)
    ours, theirs = ours_cls(key), peer_cls(key)
    with forced(prim, backend):
        for n in (0, 1, 63, 64, 65, 1000, 4095, 4096, 70_001):
            data, aad = os.urandom(n), os.urandom(n % 37)
            buf, peer_buf = bytearray(n + 16), bytearray(n + 16)
            assert ours.encrypt_into(nonce, data, aad, buf) == n + 16
            assert theirs.encrypt_into(nonce, data, aad, peer_buf) == n + 16
            assert buf == peer_buf
            plain = bytearray(n)
            assert ours.decrypt_into(nonce, bytes(buf), aad, memoryview(plain)) == n
            assert plain == data
            # In place: the buffer holding the data is the output (the tag after it).
            work = bytearray(data) + bytearray(16)
            assert ours.encrypt_into(nonce, memoryview(work)[:n], aad, work) == n + 16
            assert work == peer_buf
            assert ours.decrypt_into(nonce, work, aad, memoryview(work)[:n]) == n
            assert work[:n] == data


@pytest.mark.parametrize("name", AEADS)
def test_decrypt_into_failure_zeroes_the_buffer(name):
    cls, _, key_len, _ = AEADS[name]
    key, nonce = cls(os.urandom(key_len)), os.urandom(12)
    for n in (1, 5000):
        sealed = bytearray(key.encrypt(nonce, os.urandom(n), b"aad"))
        sealed[n // 2] ^= 1
        for data, buf in ((bytes(sealed), bytearray(b"\xff" * n)),  # apart
                          (sealed, memoryview(sealed)[:n])):        # in place
            with pytest.raises(korvix.DecryptionError):
                key.decrypt_into(nonce, data, b"aad", buf)
            assert bytes(buf) == bytes(n)


@pytest.mark.parametrize("name", AEADS)
def test_into_argument_rules(name):
    cls, _, key_len, _ = AEADS[name]
    key, nonce = cls(os.urandom(key_len)), os.urandom(12)
    data = bytearray(os.urandom(100))
    sealed = key.encrypt(nonce, bytes(data), None)
    # The buffer's size is exact, both ways.
    for size in (0, 115, 117):
        with pytest.raises(korvix.InvalidParameterError, match=f"buf must be 116 bytes, not {size}"):
            key.encrypt_into(nonce, data, None, bytearray(size))
    with pytest.raises(korvix.InvalidParameterError, match="buf must be 100 bytes"):
        key.decrypt_into(nonce, sealed, None, bytearray(101))
    # A tag-less ciphertext fails like decrypt does, before the buffer is looked at.
    with pytest.raises(korvix.DecryptionError):
        key.decrypt_into(nonce, b"short", None, bytearray(0))
    # Read-only buffers are refused, naming the parameter.
    for ro in (bytes(116), memoryview(bytearray(116)).toreadonly()):
        with pytest.raises((TypeError, BufferError)) as e:
            key.encrypt_into(nonce, data, None, ro)
        assert "buf" in "".join(getattr(e.value, "__notes__", []))
    # A partial overlap with the data or any overlap with the associated data is refused,
    # and nothing is written.
    work = bytearray(300)
    view = memoryview(work)
    for d, aad, out in ((view[0:100], None, view[1:117]), (view[50:150], None, view[0:116]),
                        (view[0:100], view[200:210], view[150:266]), (view[0:100], view[0:10], view[0:116])):
        with pytest.raises(korvix.InvalidParameterError, match="overlap"):
            key.encrypt_into(nonce, d, aad, out)
    assert work == bytearray(300)
    # All four arguments are required; keywords work.
    with pytest.raises(TypeError):
        key.encrypt_into(nonce, data, None)
    out = bytearray(116)
    assert key.encrypt_into(buf=out, associated_data=None, data=data, nonce=nonce) == 116
    assert bytes(out) == sealed


@pytest.fixture
def streaming_from_zero():
    """Large AES-GCM outputs are written with non-temporal stores (VAES-512): with the
    threshold at zero every output takes that path."""
    before = t.gcm_streaming_threshold(0)
    try:
        yield
    finally:
        t.gcm_streaming_threshold(before)


@pytest.mark.skipif("vaes512" not in t.backends("aes_gcm"), reason="no VAES-512 on this CPU")
@pytest.mark.parametrize("key_len", [16, 32])
def test_streamed_outputs_at_every_alignment(streaming_from_zero, key_len):
    # Every start offset within a cache line, 4-byte aligned (streamed) or not (ordinary
    # stores), apart from the input and in place; bytes around the output stay untouched.
    key, nonce, aad = os.urandom(key_len), os.urandom(12), os.urandom(7)
    theirs = peer.AESGCM(key)
    with forced("aes_gcm", "vaes512"):
        ours = hazmat.AESGCM(key)
    for n in (256, 257, 767, 1024, 4096 + 68, 20_000):
        data = os.urandom(n)
        sealed = theirs.encrypt(nonce, data, aad)
        for off in range(0, 68, 1 if n == 767 else 3):
            work = bytearray(b"\xa5" * (n + 200))
            view = memoryview(work)
            assert ours.encrypt_into(nonce, data, aad, view[off:off + n + 16]) == n + 16
            assert work[off:off + n + 16] == sealed and work[:off] == b"\xa5" * off
            assert work[off + n + 16:] == b"\xa5" * (200 - off - 16)
            assert ours.decrypt_into(nonce, sealed, aad, view[off:off + n]) == n
            assert work[off:off + n] == data and work[off + n:off + n + 16] == sealed[n:]
            work[off:off + n] = data  # in place, both ways
            assert ours.encrypt_into(nonce, view[off:off + n], aad, view[off:off + n + 16]) == n + 16
            assert work[off:off + n + 16] == sealed
            assert ours.decrypt_into(nonce, view[off:off + n + 16], aad, view[off:off + n]) == n
            assert work[off:off + n] == data and work[:off] == b"\xa5" * off
        # A failed open zeroes what streaming wrote.
        bad = bytearray(sealed)
        bad[n // 2] ^= 1
        out = bytearray(b"\xff" * (n + 4))
        with pytest.raises(korvix.DecryptionError):
            ours.decrypt_into(nonce, bad, aad, memoryview(out)[4:])
        assert out == b"\xff" * 4 + bytes(n)
