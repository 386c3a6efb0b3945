"""korvix.age beyond the conformance suite: round trips at the chunk edges, several
recipients, passphrases, armour, the mixing rules, key text, the reader's guarantees, and
interoperability with pyrage and Debian's `age` binary (classical recipients)."""

import base64
import hashlib
import hmac
import io
import json
import pathlib
import re
import shutil
import struct
import subprocess

import pytest

from korvix import age

VECTORS = pathlib.Path(__file__).parents[1] / "vectors" / "age"
CHUNK = age.CHUNK_SIZE
RUN = 16 * CHUNK  # what the writer and the reader seal or open per native call
SIZES = [0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK, 2 * CHUNK + 1]
FAST_SCRYPT = 4  # log2 N for tests: the format is the same at any work factor


def data_of(size):
    return bytes(i * 7 % 251 for i in range(size))


@pytest.fixture(scope="module")
def x25519_pair():
    identity = age.X25519Identity.generate()
    return identity, identity.recipient


@pytest.fixture(scope="module")
def hybrid_pair():
    identity = age.HybridIdentity.generate()
    return identity, identity.recipient


@pytest.fixture(params=["x25519", "hybrid", "scrypt"])
def pair(request, x25519_pair, hybrid_pair):
    if request.param == "scrypt":
        return (age.ScryptIdentity("correct horse"),
                age.ScryptRecipient("correct horse", work_factor=FAST_SCRYPT))
    return x25519_pair if request.param == "x25519" else hybrid_pair


def payload_chunks(size):
    """How many chunks the payload of `size` bytes must have: the final one may be full."""
    return max(1, -(-size // CHUNK))


def header_end(blob):
    return blob.index(b"\n", blob.index(b"\n---") + 1) + 1


# --- round trips ---------------------------------------------------------------------------

@pytest.mark.parametrize("armor", [False, True])
@pytest.mark.parametrize("size", SIZES)
def test_round_trip_at_chunk_edges(pair, size, armor):
    identity, recipient = pair
    data = data_of(size)
    blob = age.encrypt_bytes(data, [recipient], armor=armor)
    assert age.decrypt_bytes(blob, [identity]) == data
    if not armor:
        payload = len(blob) - header_end(blob) - 16  # the payload nonce
        assert payload == size + 16 * payload_chunks(size)


@pytest.mark.parametrize("writes", [
    [1] * 5 + [CHUNK],                  # small writes, then one that crosses the edge
    [CHUNK - 1, 1, 1, CHUNK - 1],       # a held full chunk sealed only once more arrives
    [CHUNK, CHUNK],                     # exactly two chunks: the second is the final one
    [3 * CHUNK + 5],                    # one big write
    [0, 0, 7, 0],                       # empty writes change nothing
    [RUN, RUN],                         # two whole runs: the last chunk of the second is final
    [RUN - 1, 1, 1],                    # a held run sealed only once more arrives
    [CHUNK, 2 * RUN + 3],               # a big write after a held chunk
])
def test_writer_chunks_any_write_pattern(x25519_pair, writes):
    identity, recipient = x25519_pair
    data = data_of(sum(writes))
    out = io.BytesIO()
    with age.open_encrypt(out, recipient) as writer:
        pos = 0
        for n in writes:
            writer.write(memoryview(data)[pos:pos + n])
            pos += n
    blob = out.getvalue()
    assert age.decrypt_bytes(blob, identity) == data
    assert len(blob) - header_end(blob) - 16 == len(data) + 16 * payload_chunks(len(data))


def test_a_destination_that_keeps_what_it_is_given(x25519_pair):
    """The writer reuses one buffer for its runs only with io's own sinks; a sink of the
    caller's that keeps the objects handed to write() finds each one as it was written."""
    identity, recipient = x25519_pair

    class Keeper:
        def __init__(self):
            self.parts = []

        def write(self, data):
            self.parts.append(data)
            return len(data)

    data = data_of(3 * RUN + 5)
    sink = Keeper()
    age.encrypt_file(io.BytesIO(data), sink, recipient)
    assert age.decrypt_bytes(b"".join(sink.parts), identity) == data


def test_files_on_disk_and_reader_as_file_object(tmp_path, hybrid_pair):
    identity, recipient = hybrid_pair
    data = b"line one\nline two\n" * 5000
    path = tmp_path / "data.age"
    with age.open_encrypt(path, recipient, armor=True) as writer:
        writer.write(data)
    with age.open_decrypt(path, identity) as reader:
        assert reader.readline() == b"line one\n"
        rest = reader.read()
    assert b"line one\n" + rest == data


# --- several recipients and the mixing rules ------------------------------------------------

@pytest.mark.parametrize("kind", [age.X25519Identity, age.HybridIdentity])
def test_several_recipients_each_decrypt(kind):
    identities = [kind.generate() for _ in range(3)]
    blob = age.encrypt_bytes(b"to all of us", [i.recipient for i in identities])
    assert blob.count(b"\n-> ") == 3
    for identity in identities:
        assert age.decrypt_bytes(blob, [identity]) == b"to all of us"
    # Identities that match nothing are passed over; the one that does is found.
    assert age.decrypt_bytes(blob, [kind.generate(), identities[2]]) == b"to all of us"
    with pytest.raises(age.NoIdentityMatchError):
        age.decrypt_bytes(blob, [kind.generate(), age.ScryptIdentity("x")])


@pytest.mark.parametrize("recipients, refusal", [
    (lambda x, h, s: [h, x], age.RecipientMixError),
    (lambda x, h, s: [x, h, x], age.RecipientMixError),
    (lambda x, h, s: [s, x], age.RecipientMixError),
    (lambda x, h, s: [s, s], age.RecipientMixError),
    (lambda x, h, s: [], ValueError),
    (lambda x, h, s: [x, "age1..."], TypeError),
])
def test_encrypting_refuses_forbidden_mixes(x25519_pair, hybrid_pair, recipients, refusal):
    scrypt = age.ScryptRecipient("pw", work_factor=FAST_SCRYPT)
    out = io.BytesIO()
    with pytest.raises(refusal):
        age.encrypt_file(io.BytesIO(b"x"), out,
                         recipients(x25519_pair[1], hybrid_pair[1], scrypt))
    assert out.getvalue() == b""  # refused before anything is written


# --- passphrases ------------------------------------------------------------------------------

def test_passphrase_rules():
    blob = age.encrypt_bytes(b"secret", age.ScryptRecipient("pw", work_factor=FAST_SCRYPT + 2))
    assert re.search(rb"\n-> scrypt \S{22} 6\n", blob)
    assert age.decrypt_bytes(blob, age.ScryptIdentity(b"pw")) == b"secret"
    with pytest.raises(age.NoIdentityMatchError):
        age.decrypt_bytes(blob, age.ScryptIdentity("wrong"))
    with pytest.raises(age.HeaderError, match="work factor 6"):
        age.decrypt_bytes(blob, age.ScryptIdentity("pw", max_work_factor=FAST_SCRYPT + 1))


@pytest.mark.parametrize("make", [
    lambda: age.ScryptRecipient(""),
    lambda: age.ScryptRecipient("pw", work_factor=0),
    lambda: age.ScryptRecipient("pw", work_factor=age.MAX_SCRYPT_WORK_FACTOR + 1),
    lambda: age.ScryptIdentity("pw", max_work_factor=age.MAX_SCRYPT_WORK_FACTOR + 1),
])
def test_passphrase_arguments_refused(make):
    with pytest.raises(ValueError):
        make()


# --- key text -----------------------------------------------------------------------------

@pytest.mark.parametrize("pair", json.loads((VECTORS / "key_examples.json").read_text())["pairs"],
                         ids=lambda p: p["type"])
def test_published_example_keys(pair):
    identity = age.parse_identity(pair["identity"])
    assert str(identity.recipient) == pair["recipient"]
    assert identity.to_string() == pair["identity"]
    assert age.parse_recipient(pair["recipient"]) == identity.recipient


@pytest.mark.parametrize("kind", [age.X25519Identity, age.HybridIdentity])
def test_generated_keys_round_trip_as_text(kind):
    identity = kind.generate()
    text = identity.to_string()
    assert text == text.upper() and text.startswith("AGE-SECRET-KEY-")
    again = age.parse_identity(text)
    assert type(again) is kind and again.secret_key == identity.secret_key
    recipient = str(identity.recipient)
    assert recipient == recipient.lower()
    assert age.parse_recipient(recipient) == identity.recipient
    assert text not in repr(identity)  # a secret never shows in a repr


def flip_case(text):
    return text.swapcase()


def break_checksum(text):
    """`text` with its last (checksum) character changed to another of the same case."""
    other = "p" if text[-1].lower() == "q" else "q"
    return text[:-1] + (other.upper() if text[-1].isupper() else other)


@pytest.mark.parametrize("mutate", [flip_case, break_checksum, lambda t: t[:-7] + t[-6:],
                                    lambda t: t.replace("1", "1 ", 1), lambda t: ""])
@pytest.mark.parametrize("kind", [age.X25519Identity, age.HybridIdentity])
def test_malformed_key_text_refused(kind, mutate):
    identity = kind.generate()
    with pytest.raises(age.KeyFormatError):
        age.parse_identity(mutate(identity.to_string()))
    with pytest.raises(age.KeyFormatError):
        age.parse_recipient(mutate(str(identity.recipient)))


def test_identity_and_recipient_files():
    a, b = age.HybridIdentity.generate(), age.X25519Identity.generate()
    text = (f"# created: today\n# public key: {a.recipient}\n{a.to_string()}\n\n"
            f"  {b.to_string()}  \n")
    assert [i.secret_key for i in age.parse_identity_file(text)] == [a.secret_key, b.secret_key]
    assert age.parse_recipient_file(f"# team\n{a.recipient}\n\n{b.recipient}\n") == [
        a.recipient, b.recipient]
    bad = f"{a.to_string()}\n{break_checksum(b.to_string())}\n"
    with pytest.raises(age.KeyFormatError, match="line 2") as info:
        age.parse_identity_file(bad)
    assert b.to_string()[:-1] not in str(info.value)  # the secret is not echoed
    for empty in ("", "# nothing\n\n"):
        with pytest.raises(age.KeyFormatError):
            age.parse_identity_file(empty)
        with pytest.raises(age.KeyFormatError):
            age.parse_recipient_file(empty)


# --- armour -------------------------------------------------------------------------------

def test_armour_is_strict_pem(x25519_pair):
    identity, recipient = x25519_pair
    text = age.encrypt_bytes(data_of(1000), recipient, armor=True)
    lines = text.decode("ascii").split("\n")
    assert lines[0] == "-----BEGIN AGE ENCRYPTED FILE-----"
    assert lines[-2:] == ["-----END AGE ENCRYPTED FILE-----", ""]
    body = lines[1:-2]
    assert all(len(line) == 64 for line in body[:-1]) and 0 < len(body[-1]) <= 64
    # Told apart from binary by its first bytes, whitespace around it allowed.
    assert age.decrypt_bytes(b"\n  " + text + b"\n\n", identity) == data_of(1000)
    with pytest.raises(age.HeaderError):
        age.decrypt_bytes(text, identity, armor=False)
    with pytest.raises(age.ArmorError):
        age.decrypt_bytes(text.replace(b"\n", b"\r\n", 3), identity)  # mixed line endings


@pytest.mark.parametrize("head, expected", [
    (b"age-encryption.org/v1\n-> X25519", True), (b"age-enc", True),
    (b"\r\n -----BEGIN AGE ENCRYPTED FILE-----\n", True), (b"-----BEG", True),
    (b"KORVIX\x01\x02", False), (b"", False), (b"  \n", False), (b"-----BEGIN PGP", False),
])
def test_looks_like_age(head, expected):
    assert age.looks_like_age(head) is expected


# --- the reader's guarantees --------------------------------------------------------------

def test_reader_releases_only_verified_chunks_and_stays_failed(x25519_pair):
    identity, recipient = x25519_pair
    data = data_of(3 * CHUNK)
    blob = bytearray(age.encrypt_bytes(data, recipient))
    blob[header_end(blob) + 16 + (CHUNK + 16) + 5] ^= 1  # inside the second chunk
    reader = age.open_decrypt(io.BytesIO(bytes(blob)), identity)
    assert reader.read(CHUNK) == data[:CHUNK]
    with pytest.raises(age.PayloadError, match="chunk 1"):
        reader.read(1)
    with pytest.raises(age.PayloadError):  # the failure is remembered
        reader.read()
    reader.close()  # a failed reader closes quietly: the failure was already raised


@pytest.mark.parametrize("cut", [1, 16, CHUNK + 16, CHUNK + 17])
def test_cut_payload_is_refused(x25519_pair, cut):
    identity, recipient = x25519_pair
    blob = age.encrypt_bytes(data_of(CHUNK + 100), recipient)
    with pytest.raises(age.PayloadError):
        age.decrypt_bytes(blob[:-cut], identity)


def test_closing_early_verifies_the_rest(x25519_pair):
    identity, recipient = x25519_pair
    blob = age.encrypt_bytes(data_of(3 * CHUNK), recipient)
    with age.open_decrypt(io.BytesIO(blob), identity) as reader:
        assert reader.read(10) == data_of(10)  # then closed: the rest is read and verified
    damaged = bytearray(blob)
    damaged[-5] ^= 1  # inside the final chunk
    reader = age.open_decrypt(io.BytesIO(bytes(damaged)), identity)
    reader.read(10)
    with pytest.raises(age.PayloadError, match="chunk 2"):
        reader.close()
    assert reader.closed
    with age.open_decrypt(io.BytesIO(bytes(damaged)), identity) as reader:
        reader.read(10)
        reader.abort()  # stopping early on purpose reads nothing more


def test_unfinished_writer_leaves_an_unreadable_file(x25519_pair):
    identity, recipient = x25519_pair
    out = io.BytesIO()
    with pytest.raises(RuntimeError):
        with age.open_encrypt(out, recipient) as writer:
            writer.write(data_of(2 * CHUNK + 3))
            raise RuntimeError("interrupted")
    with pytest.raises(age.PayloadError):
        age.decrypt_bytes(out.getvalue(), identity)


class Endless:
    """A source that never ends: a prefix, then the same byte forever."""

    def __init__(self, prefix, fill):
        self.prefix, self.fill, self.served = prefix, fill, 0

    def read(self, n):
        self.served += n
        head, self.prefix = self.prefix[:n], self.prefix[n:]
        return head + self.fill * (n - len(head))


@pytest.mark.parametrize("prefix, fill", [
    (b"age-encryption.org/v1\n-> X25519 ", b"A"),     # one endless stanza argument line
    (b"age-encryption.org/v1\n", b"-> a\n\n"),        # endless stanzas
    (b"age-encryption.org/v1", b" "),                 # an endless version line
])
def test_header_reading_is_bounded(x25519_pair, prefix, fill):
    source = Endless(prefix, fill)
    with pytest.raises(age.HeaderError, match="longer than"):
        age.open_decrypt(source, x25519_pair[0], armor=False)
    assert source.served < 2 * age.MAX_HEADER_SIZE


def test_header_mac_covers_the_stanzas(x25519_pair):
    """Two encryptions to the same key: swapping their MAC lines breaks both."""
    identity, recipient = x25519_pair
    first, second = (age.encrypt_bytes(b"x", recipient) for _ in range(2))
    mac = re.compile(rb"\n--- \S+\n")
    forged = mac.sub(lambda m: mac.search(second).group(0), first)
    with pytest.raises(age.HeaderMacError):
        age.decrypt_bytes(forged, identity)


# --- an independent reader ------------------------------------------------------------------
# The format read again with hashlib, hmac and cryptography only: what korvix.age writes is
# checked against the standard, not against its own reader or its own choice of backend.

def oracle_hkdf(ikm, salt, info):
    return hmac.digest(hmac.digest(salt, ikm, "sha256"), info + b"\x01", "sha256")


def oracle_b64(text):
    return base64.b64decode(text + b"=" * (-len(text) % 4), validate=True)


def oracle_decrypt(blob, secret_key):
    """The plaintext of a one-recipient X25519 or mlkem768x25519 file."""
    from cryptography.hazmat.primitives import hpke
    from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    mac_at = blob.index(b"\n--- ") + 1
    end = blob.index(b"\n", mac_at) + 1
    arg_line, *body_lines = blob[:mac_at].split(b"\n")[1:-1]
    args, body = arg_line[3:].split(b" "), oracle_b64(b"".join(body_lines))
    if args[0] == b"X25519":
        share, me = oracle_b64(args[1]), x25519.X25519PrivateKey.from_private_bytes(secret_key)
        shared = me.exchange(x25519.X25519PublicKey.from_public_bytes(share))
        wrap = oracle_hkdf(shared, share + me.public_key().public_bytes_raw(),
                           b"age-encryption.org/v1/X25519")
        file_key = ChaCha20Poly1305(wrap).decrypt(bytes(12), body, None)
    else:
        assert args[0] == b"mlkem768x25519"
        expanded = hashlib.shake_256(secret_key).digest(96)  # X-Wing's key expansion
        me = hpke.MLKEM768X25519PrivateKey(
            mlkem.MLKEM768PrivateKey.from_seed_bytes(expanded[:64]),
            x25519.X25519PrivateKey.from_private_bytes(expanded[64:]))
        suite = hpke.Suite(hpke.KEM.MLKEM768_X25519, hpke.KDF.HKDF_SHA256,
                           hpke.AEAD.CHACHA20_POLY1305)
        file_key = suite.decrypt(oracle_b64(args[1]) + body, me,
                                 b"age-encryption.org/mlkem768x25519")
    mac_key = oracle_hkdf(file_key, b"", b"header")
    assert hmac.digest(mac_key, blob[:mac_at + 3], "sha256") == oracle_b64(blob[mac_at + 4:end - 1])
    payload_key = oracle_hkdf(file_key, blob[end:end + 16], b"payload")
    payload = blob[end + 16:]
    chunks = [payload[i:i + CHUNK + 16] for i in range(0, len(payload), CHUNK + 16)]
    return b"".join(ChaCha20Poly1305(payload_key).decrypt(
        struct.pack(">3xQB", n, n == len(chunks) - 1), chunk, None)
        for n, chunk in enumerate(chunks))


@pytest.mark.parametrize("size", [0, CHUNK, CHUNK + 1])
@pytest.mark.parametrize("kind", [age.X25519Identity, age.HybridIdentity])
def test_an_independent_reader_agrees(kind, size):
    identity = kind.generate()
    data = data_of(size)
    assert oracle_decrypt(age.encrypt_bytes(data, identity.recipient), identity.secret_key) == data


# --- runs of chunks against chunks one at a time ---------------------------------------------

def oracle_file(recipient, pieces, finals):
    """An age file whose payload chunks are `pieces`, sealed one at a time, those numbered in
    `finals` flagged final."""
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    from korvix.age import _format, _recipients

    file_key, nonce = bytes(range(16)), bytes(range(16, 32))
    header = _format.encode_header(_recipients.stanzas_for([recipient], file_key), file_key)
    seal = ChaCha20Poly1305(oracle_hkdf(file_key, nonce, b"payload")).encrypt
    return header + nonce + b"".join(seal(struct.pack(">3xQB", n, n in finals), piece, None)
                                     for n, piece in enumerate(pieces))


def chunks_of(data):
    return [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]


def verified_prefix(blob, identity):
    """What a reader hands out before it raises, and what it raises."""
    got = []
    with pytest.raises(age.PayloadError) as failure:
        with age.open_decrypt(io.BytesIO(blob), identity) as reader:
            while piece := reader.read1():
                got.append(piece)
    return b"".join(got), str(failure.value)


@pytest.mark.parametrize("size", [RUN - 1, RUN, RUN + 1, 2 * RUN + CHUNK + 3])
def test_runs_agree_with_chunks_one_at_a_time(x25519_pair, size):
    identity, recipient = x25519_pair
    data = data_of(size)
    assert oracle_decrypt(age.encrypt_bytes(data, recipient), identity.secret_key) == data
    pieces = chunks_of(data)
    assert age.decrypt_bytes(oracle_file(recipient, pieces, {len(pieces) - 1}), identity) == data


@pytest.mark.parametrize("bad", [0, 5, 15, 16, 17])
def test_a_forged_chunk_inside_a_run(x25519_pair, bad):
    """The chunks before it are handed out, nothing from it on."""
    identity, recipient = x25519_pair
    pieces = chunks_of(data_of(2 * RUN + 9))
    blob = bytearray(oracle_file(recipient, pieces, {len(pieces) - 1}))
    blob[header_end(blob) + 16 + bad * (CHUNK + 16) + 3] ^= 1
    got, message = verified_prefix(bytes(blob), identity)
    assert got == b"".join(pieces[:bad]) and f"chunk {bad} fails" in message


@pytest.mark.parametrize("final,count", [(2, 6), (15, 20), (16, 20), (0, 2)])
def test_a_full_final_chunk_inside_a_run(x25519_pair, final, count):
    """Its plaintext is handed out (it is the end for all the reader can tell), then the data
    after it is refused."""
    identity, recipient = x25519_pair
    pieces = chunks_of(data_of(count * CHUNK))
    got, message = verified_prefix(oracle_file(recipient, pieces, {final}), identity)
    assert got == b"".join(pieces[:final + 1]) and message == "data follows the final chunk"


class Trickle(io.RawIOBase):
    """A pipe's way of reading: at most `step` bytes per call, whatever was asked."""

    def __init__(self, data, step):
        self._data, self._at, self._step = data, 0, step

    def readable(self):
        return True

    def readinto(self, buffer):
        piece = self._data[self._at:self._at + min(self._step, len(buffer))]
        buffer[:len(piece)] = piece
        self._at += len(piece)
        return len(piece)


@pytest.mark.parametrize("step", [1000, CHUNK + 16, CHUNK + 17, 3 * CHUNK])
def test_a_source_that_gives_little_at_a_time(x25519_pair, step):
    """Chunks split across reads are put back together; the reader hands out verified
    chunks as they arrive rather than waiting for a run."""
    identity, recipient = x25519_pair
    data = data_of(2 * RUN + CHUNK + 5)
    source = Trickle(age.encrypt_bytes(data, recipient), step)
    with age.open_decrypt(source, identity) as reader:
        first = reader.read1()
        assert first == data[:len(first)] and len(first) < RUN
        assert first + reader.read() == data


@pytest.mark.parametrize("kept", [1, 3, 16, 17])
def test_cut_at_a_chunk_edge(x25519_pair, kept):
    identity, recipient = x25519_pair
    pieces = chunks_of(data_of(20 * CHUNK))
    blob = oracle_file(recipient, pieces, {len(pieces) - 1})
    got, message = verified_prefix(blob[:header_end(blob) + 16 + kept * (CHUNK + 16)], identity)
    assert got == b"".join(pieces[:kept]) and "cut short" in message


# --- interoperability -----------------------------------------------------------------------

try:
    import pyrage
except ImportError:  # pragma: no cover - optional oracle
    pyrage = None

needs_pyrage = pytest.mark.skipif(pyrage is None, reason="pyrage is not installed")
AGE = shutil.which("age")
needs_age = pytest.mark.skipif(AGE is None, reason="the age binary is not installed")


@needs_pyrage
@pytest.mark.parametrize("size", [0, CHUNK, CHUNK + 1])
def test_pyrage_both_ways_x25519(size):
    data = data_of(size)
    theirs = pyrage.x25519.Identity.generate()
    ours = age.X25519Identity.generate()
    recipient = age.parse_recipient(str(theirs.to_public()))
    assert pyrage.decrypt(age.encrypt_bytes(data, recipient), [theirs]) == data
    mine = pyrage.x25519.Recipient.from_str(str(ours.recipient))
    assert age.decrypt_bytes(pyrage.encrypt(data, [mine]), ours) == data
    # Their identity text is ours too.
    assert age.parse_identity(str(theirs)).recipient == recipient


@needs_pyrage
def test_pyrage_both_ways_passphrase():
    ours = age.encrypt_bytes(b"pass", age.ScryptRecipient("pw", work_factor=FAST_SCRYPT))
    assert pyrage.passphrase.decrypt(ours, "pw") == b"pass"
    theirs = pyrage.passphrase.encrypt(b"pass", "pw")
    assert age.decrypt_bytes(theirs, age.ScryptIdentity("pw")) == b"pass"


def run_age(*args, data):
    return subprocess.run([AGE, *args], input=data, capture_output=True, check=True,
                          timeout=60).stdout


@needs_age
@pytest.mark.parametrize("armor", [False, True])
@pytest.mark.parametrize("size", [0, CHUNK, 2 * CHUNK + 1])
def test_age_binary_both_ways_x25519(tmp_path, size, armor):
    data = data_of(size)
    ours = age.X25519Identity.generate()
    key = tmp_path / "key.txt"
    key.write_text(f"# public key: {ours.recipient}\n{ours.to_string()}\n")
    blob = age.encrypt_bytes(data, ours.recipient, armor=armor)
    assert run_age("-d", "-i", str(key), data=blob) == data
    theirs = run_age("-r", str(ours.recipient), *(["-a"] if armor else []), data=data)
    assert age.decrypt_bytes(theirs, ours) == data
    # Several recipients written by age, one of them ours.
    other = age.X25519Identity.generate()
    both = run_age("-r", str(other.recipient), "-r", str(ours.recipient), data=data)
    assert age.decrypt_bytes(both, [ours]) == data
