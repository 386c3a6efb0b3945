"""The readers of korvix.keys, fed mutated input: each either refuses it with its own error
or accepts exactly what the writer would produce for the result (DER is canonical, so a
reader that accepts anything else is not strict), and never fails in any other way."""

import base64
import hashlib

from hypothesis import given, settings, strategies as st

import korvix
from helpers import CHEAP
from korvix import keys

L512 = korvix.SecurityLevel.ML_KEM_512
IDENT = keys.identity_from_seed(hashlib.sha3_512(b"property").digest(), L512)
FORMS = ("seed", "expanded", "both")
VALID = {
    "spki": keys.public_key_to_spki_der(IDENT.public_key),
    **{form: keys.identity_to_pkcs8_der(IDENT, form) for form in FORMS},
}
TEXTS = {
    "plain": keys.dump_identity(IDENT),
    "protected": keys.dump_identity(IDENT, "pw", cost=CHEAP),
}


@st.composite
def mutated(draw, data):
    """data with one byte replaced, inserted or deleted, or cut short; positions favour the
    headers, where the structure is."""
    pos = draw(st.integers(0, 40) | st.integers(0, len(data) - 1))
    byte = draw(st.integers(0, 255))
    op = draw(st.sampled_from(["replace", "insert", "delete", "truncate"]))
    if op == "replace":
        return data[:pos] + bytes([byte]) + data[pos + 1 :]
    if op == "insert":
        return data[:pos] + bytes([byte]) + data[pos:]
    if op == "delete":
        return data[:pos] + data[pos + 1 :]
    return data[:pos]


@settings(max_examples=300, deadline=None)
@given(
    st.sampled_from(sorted(VALID)).flatmap(
        lambda kind: st.tuples(st.just(kind), mutated(VALID[kind]))
    )
)
def test_der_readers_accept_only_canonical_encodings(case):
    kind, der = case
    try:
        if kind == "spki":
            level, public_key = keys.public_key_from_spki(der)
            assert keys.public_key_to_spki_der(public_key) == der and level is L512
        else:
            ident = keys.identity_from_pkcs8(der)
            forms = FORMS if ident.seed is not None else ("expanded",)
            assert der in {keys.identity_to_pkcs8_der(ident, form) for form in forms}
    except keys.KeyFormatError:
        pass


@st.composite
def mutated_body(draw, text):
    """text with one bit of its decoded body flipped, re-encoded as valid Base64 lines."""
    lines = text.split("\n")
    blank = lines.index("")
    body = bytearray(base64.b64decode("".join(lines[blank + 1 : -2])))
    # Favour the end, where the secret and the checksum or the tag are.
    pos = draw(st.integers(0, len(body) - 1) | st.integers(len(body) - 100, len(body) - 1))
    body[pos] ^= 1 << draw(st.integers(0, 7))
    encoded = base64.b64encode(bytes(body)).decode()
    chunks = [encoded[i : i + 64] for i in range(0, len(encoded), 64)]
    return "\n".join(lines[: blank + 1] + chunks + lines[-2:]).encode()


@settings(max_examples=200, deadline=None)
@given(
    st.sampled_from(sorted(TEXTS)).flatmap(
        lambda kind: mutated(TEXTS[kind].encode()) | mutated_body(TEXTS[kind])
    )
)
def test_identity_reader_refuses_or_returns_the_same_identity(text):
    try:
        assert keys.load_identity(text, "pw") == IDENT
    except keys.KeyFileError:
        pass
