"""Property-based fuzzing of korvix.age's readers (hypothesis).

korvix.age parses in Python, so its fuzz targets are Python properties rather than libFuzzer
entries: any mutation of a valid file's header, armour or payload either decrypts to the
original plaintext or raises one of korvix.age's own errors (never IndexError, UnicodeError,
binascii.Error, a backend's exception...), and the reader never releases a byte that is not
part of the original plaintext, in order.
"""

import io

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from korvix import age

CHUNK = age.CHUNK_SIZE
PLAINTEXT = bytes(range(256)) * ((2 * CHUNK + 300) // 256)

X25519 = age.X25519Identity.generate()
HYBRID = age.HybridIdentity.generate()
SCRYPT = age.ScryptIdentity("pw")
IDENTITIES = [X25519, HYBRID, SCRYPT]


def build(recipients, armor=False, data=PLAINTEXT):
    return age.encrypt_bytes(data, recipients, armor=armor)


FILES = {
    "x25519 and another": build([X25519.recipient, age.X25519Identity.generate().recipient]),
    "hybrid": build([HYBRID.recipient]),
    "scrypt": build(age.ScryptRecipient("pw", work_factor=2)),
}
ARMORED = build([X25519.recipient], armor=True, data=PLAINTEXT[:2000])


def header_size(blob):
    return blob.index(b"\n", blob.index(b"\n---") + 1) + 1


@st.composite
def mutations(draw, blob, start, end):
    """`blob` with one to three edits (flip, insert, delete, cut) at offsets in [start, end)."""
    data = bytearray(blob)
    for _ in range(draw(st.integers(1, 3))):
        pos = draw(st.integers(start, min(end, len(data)) - 1))
        kind = draw(st.sampled_from(["flip", "set", "insert", "delete", "cut"]))
        if kind == "flip":
            data[pos] ^= 1 << draw(st.integers(0, 7))
        elif kind == "set":
            data[pos] = draw(st.sampled_from(b" \n\r-=>+/0aA\x00\xff"))
        elif kind == "insert":
            data[pos:pos] = draw(st.binary(min_size=1, max_size=4))
        elif kind == "delete":
            del data[pos:pos + draw(st.integers(1, 4))]
        else:
            del data[pos:]
            break
    return bytes(data)


def released_and_outcome(blob, **kwargs):
    released = bytearray()
    try:
        with age.open_decrypt(io.BytesIO(blob), IDENTITIES, **kwargs) as reader:
            while chunk := reader.read1():
                released += chunk
    except age.AgeError as exc:
        return bytes(released), exc
    return bytes(released), None


def check(blob, original=PLAINTEXT, **kwargs):
    released, error = released_and_outcome(blob, **kwargs)
    assert original.startswith(released)
    if error is None:
        assert released == original
    return error


FUZZ = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@FUZZ
@given(data=st.data(), name=st.sampled_from(sorted(FILES)))
def test_header_parser_target(data, name):
    blob = FILES[name]
    mutated = data.draw(mutations(blob, 0, header_size(blob)))
    assert (check(mutated) is None) == (mutated == blob)  # the MAC covers every header byte


@FUZZ
@given(data=st.data(), name=st.sampled_from(sorted(FILES)))
def test_payload_reader_target(data, name):
    blob = FILES[name]
    mutated = data.draw(mutations(blob, header_size(blob), len(blob)))
    error = check(mutated)
    if mutated != blob:  # a cut inside the payload nonce is a header failure, as in the suite
        assert isinstance(error, (age.PayloadError, age.HeaderError))


@FUZZ
@given(data=st.data())
def test_armour_reader_target(data):
    mutated = data.draw(mutations(ARMORED, 0, len(ARMORED)))
    check(mutated, PLAINTEXT[:2000], armor=True)


@pytest.mark.parametrize("name", sorted(FILES))
def test_unmutated_files_decrypt(name):
    assert check(FILES[name]) is None
