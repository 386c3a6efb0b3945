"""korvix.parquet.KmsClient alone: wrapping bound to its master key id, the strict wrapped-key
text, the conf and identity-file refusals, lazy identities, pickling and threads. The engines
(pyarrow, Polars, Dask) have their own test_parquet_*.py."""

import base64
import os
import pickle

import pytest

import korvix
from helpers import age_identity_file, run_threads
from korvix import age, parquet

KEY = bytes(range(16))


@pytest.fixture(scope="module")
def pq_identity():
    return age.HybridIdentity.generate()


@pytest.fixture
def client(tmp_path, pq_identity):
    """Id "reader" has an identity file, "writer" the same key as a recipient only."""
    path = age_identity_file(tmp_path / "reader.txt", pq_identity)
    return parquet.KmsClient({"reader": str(path), "writer": str(pq_identity.recipient)})


@pytest.mark.parametrize("size", [16, 24, 32])
def test_a_key_wrapped_for_the_recipient_opens_with_the_identity(client, size):
    key = os.urandom(size)
    wrapped = client.wrap_key(key, "writer")
    assert wrapped.startswith(parquet.PREFIX) and wrapped.isascii()
    # HPKE's info binds the id: "writer" and "reader" are the same key pair, and still the key
    # wrapped for one does not open under the other
    with pytest.raises(parquet.UnwrapError, match="'reader'"):
        client.unwrap_key(wrapped, "reader")
    assert client.unwrap_key(client.wrap_key(key, "reader"), "reader") == key


def test_wrapping_is_randomised_and_refuses_keys_parquet_does_not_use(client):
    assert client.wrap_key(KEY, "writer") != client.wrap_key(KEY, "writer")
    with pytest.raises(parquet.ParquetKeyError, match="'writer'.* not 15"):
        client.wrap_key(KEY[:15], "writer")
    with pytest.raises(TypeError):
        client.wrap_key(16, "writer")  # not sixteen zero bytes


def test_a_recipient_the_kem_refuses_is_named_when_wrapping():
    # well-formed age1pq1 text whose ML-KEM part fails FIPS 203's modulus check
    bad = age.HybridRecipient(b"\xff" * 1184 + age.X25519Identity.generate().recipient.public_key)
    with pytest.raises(parquet.ConfigError, match="'k': the recipient is not a usable key"):
        parquet.KmsClient({"k": str(bad)}).wrap_key(KEY, "k")


def _reencoded(wrapped, change):
    raw = bytearray(base64.b64decode(wrapped[len(parquet.PREFIX):]))
    change(raw)
    return parquet.PREFIX + base64.b64encode(bytes(raw)).decode()


def _flip(index):
    def change(raw):
        raw[index] ^= 1
    return change


@pytest.mark.parametrize(("damage", "error", "message"), [
    (lambda w: w.replace(parquet.PREFIX, "korvix-pq2:"), parquet.WrappedKeyError, "start with"),
    (lambda w: w[len(parquet.PREFIX):], parquet.WrappedKeyError, "start with"),
    (lambda w: parquet.PREFIX_CLASSICAL + w[len(parquet.PREFIX):], parquet.WrappedKeyError,
     "classical"),
    (lambda w: w + "\n", parquet.WrappedKeyError, "Base64"),
    (lambda w: w[:30] + " " + w[30:], parquet.WrappedKeyError, "Base64"),
    (lambda w: w.rstrip("="), parquet.WrappedKeyError, "Base64"),
    # the last character before "==" with bits set that the padding says are not there
    (lambda w: w[:-3] + {"A": "B", "Q": "R", "g": "h", "w": "x"}[w[-3]] + "==",
     parquet.WrappedKeyError, "Base64"),
    (lambda w: w + "é", parquet.WrappedKeyError, "Base64"),
    (lambda w: w + "A" * 4000, parquet.WrappedKeyError, "too long"),
    (lambda w: _reencoded(w, lambda raw: raw.extend(b"\0")), parquet.WrappedKeyError, "bytes"),
    (lambda w: _reencoded(w, lambda raw: raw.__delitem__(-1)), parquet.WrappedKeyError, "bytes"),
    (lambda w: _reencoded(w, _flip(0)), parquet.UnwrapError, "does not open"),  # ML-KEM part
    (lambda w: _reencoded(w, _flip(1100)), parquet.UnwrapError, "does not open"),  # X25519
    (lambda w: _reencoded(w, _flip(-1)), parquet.UnwrapError, "does not open"),  # tag
])
def test_a_damaged_wrapped_key_is_refused_naming_the_id(client, damage, error, message):
    wrapped = client.wrap_key(bytes(31) + b"\1", "reader")  # 1168 bytes: ends in "=="
    with pytest.raises(error, match=f"master key 'reader'.*{message}"):
        client.unwrap_key(damage(wrapped), "reader")


def test_a_wrapped_key_must_be_text(client):
    with pytest.raises(TypeError, match="text"):
        client.unwrap_key(client.wrap_key(KEY, "reader").encode(), "reader")


@pytest.mark.parametrize(("key_id", "error", "bases"), [
    ("writer", parquet.NoIdentityError, (KeyError,)),
    ("nobody", parquet.UnknownKeyIdError, (KeyError,)),
])
def test_ids_without_an_identity_refuse_to_unwrap(client, key_id, error, bases):
    wrapped = client.wrap_key(KEY, "reader")
    with pytest.raises(error) as info:
        client.unwrap_key(wrapped, key_id)
    assert isinstance(info.value, (korvix.KorvixError, *bases))
    assert str(info.value).startswith(f"master key {key_id!r}")  # not KeyError's repr


def test_wrapping_for_an_unknown_id_is_refused(client):
    with pytest.raises(parquet.UnknownKeyIdError, match="'nobody'"):
        client.wrap_key(KEY, "nobody")


@pytest.mark.parametrize(("conf", "message"), [
    ({"k": "age1pq1qqqq"}, "'k': malformed age"),
    ({"k": str(age.X25519Identity.generate().recipient)}, "'k' is a classical"),
    ({"k": age.HybridIdentity.generate().to_string()}, "'k': custom_kms_conf holds a secret"),
    ({"k": age.X25519Identity.generate().to_string().lower()}, "'k': custom_kms_conf holds"),
    ({"k": ""}, "'k': an empty value"),
    ({"k": 3}, "maps master key id texts to texts"),
    ({parquet.ALLOW_CLASSICAL: "yes"}, "'true' or 'false'"),
])
def test_an_unusable_conf_is_refused_at_construction(conf, message):
    with pytest.raises(parquet.ConfigError, match=message):
        parquet.KmsClient(conf)


def test_the_client_takes_a_connection_config_or_its_conf():
    class Config:
        custom_kms_conf = {"k": str(age.HybridIdentity.generate().recipient)}

    assert parquet.KmsClient(Config()).key_ids == {"k"}
    with pytest.raises(TypeError, match="KmsConnectionConfig"):
        parquet.KmsClient(object())


def _classical_file(tmp_path):
    return age_identity_file(tmp_path / "x.txt", age.X25519Identity.generate())


@pytest.mark.parametrize(("make", "message"), [
    (lambda tmp: tmp / "absent.txt", "cannot be read: No such file"),
    (lambda tmp: tmp, "cannot be read"),
    (lambda tmp: age_identity_file(tmp / "g.txt", age.HybridIdentity.generate(), mode=0o640),
     r"open to group or others \(mode 0640\); chmod 600"),
    (lambda tmp: age_identity_file(tmp / "w.txt", age.HybridIdentity.generate(), mode=0o602),
     r"mode 0602"),
    (_classical_file, "only classical X25519 identities"),
    (lambda tmp: _private(tmp / "empty.txt", b"# nothing\n"), "holds no usable age identity"),
    (lambda tmp: _private(tmp / "bin.txt", b"\xff\xfe"), "is not text"),
    (lambda tmp: _private(tmp / "big.txt", b"#" * (1 << 17)), "larger than"),
    (lambda tmp: _private(tmp / "enc.age", age.encrypt_bytes(
        age.HybridIdentity.generate().to_string().encode(), age.ScryptRecipient(b"pw", work_factor=1))),
     "encrypted to a passphrase"),
])
def test_an_unusable_identity_file_is_refused_when_first_used(tmp_path, pq_identity, make, message):
    wrapped = parquet.KmsClient({"k": str(pq_identity.recipient)}).wrap_key(KEY, "k")
    path = make(tmp_path)
    client = parquet.KmsClient({"k": str(path)})  # nothing is read yet
    for use in (lambda: client.wrap_key(KEY, "k"), lambda: client.unwrap_key(wrapped, "k")):
        with pytest.raises(parquet.IdentityFileError, match=f"master key 'k': identity file .*{message}"):
            use()


def _private(path, data):
    path.write_bytes(data)
    path.chmod(0o600)
    return path


def test_classical_keys_work_only_when_allowed(tmp_path):
    identity = age.X25519Identity.generate()
    path = age_identity_file(tmp_path / "x.txt", identity)
    conf = {"w": str(identity.recipient), "r": str(path), parquet.ALLOW_CLASSICAL: "true"}
    client = parquet.KmsClient(conf)
    wrapped = client.wrap_key(KEY, "r")
    assert wrapped.startswith(parquet.PREFIX_CLASSICAL)
    assert client.wrap_key(KEY, "w").startswith(parquet.PREFIX_CLASSICAL)
    assert client.unwrap_key(wrapped, "r") == KEY
    assert client.key_ids == {"w", "r"}
    # a post-quantum reader refuses the classical text before any key is tried
    pq = age_identity_file(tmp_path / "pq.txt", age.HybridIdentity.generate())
    with pytest.raises(parquet.WrappedKeyError, match="'r'.*classical"):
        parquet.KmsClient({"r": str(pq)}).unwrap_key(wrapped, "r")


def test_a_file_of_several_identities_wraps_with_the_first_and_unwraps_with_any(tmp_path, pq_identity):
    old = parquet.KmsClient({"k": str(pq_identity.recipient)}).wrap_key(KEY, "k")
    new = age.HybridIdentity.generate()
    both = parquet.KmsClient({"k": str(age_identity_file(tmp_path / "k.txt", new, pq_identity))})
    assert both.unwrap_key(old, "k") == KEY
    fresh = both.wrap_key(KEY, "k")
    assert parquet.KmsClient({"k": str(age_identity_file(tmp_path / "n.txt", new))}
                             ).unwrap_key(fresh, "k") == KEY


def test_a_pickled_client_carries_the_conf_and_no_secret(client, pq_identity, tmp_path):
    wrapped = client.wrap_key(KEY, "reader")
    assert client.unwrap_key(wrapped, "reader") == KEY  # the identity is loaded now
    data = pickle.dumps(client)
    secret = pq_identity.secret_key
    for form in (secret, pq_identity.to_string().encode(), base64.b64encode(secret)):
        assert form not in data
    assert pq_identity.to_string() not in repr(client)
    # the copy reads the file itself, when it is first used
    (tmp_path / "reader.txt").rename(tmp_path / "moved.txt")
    copy = pickle.loads(data)
    with pytest.raises(parquet.IdentityFileError, match="'reader'"):
        copy.unwrap_key(wrapped, "reader")
    (tmp_path / "moved.txt").rename(tmp_path / "reader.txt")
    assert copy.unwrap_key(wrapped, "reader") == KEY


def test_threads_share_one_client(client):
    keys = [os.urandom(32) for _ in range(8)]
    wrapped = [client.wrap_key(k, "writer" if i % 2 else "reader") for i, k in enumerate(keys)]
    results = {}

    def job(i):
        for _ in range(3):
            key_id = "reader"
            if i % 2:
                with pytest.raises(parquet.UnwrapError):
                    client.unwrap_key(wrapped[i], key_id)
            else:
                results[i] = client.unwrap_key(wrapped[i], key_id)

    run_threads(job, len(keys))
    assert results == {i: keys[i] for i in range(0, len(keys), 2)}
