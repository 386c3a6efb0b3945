# pyright: strict
"""Ordinary code using korvix, checked by mypy --strict, pyright (strict) and run as is.

Every public name of the package appears here with the type a user would
expect (`assert_type` makes the checkers prove it). Each area has its own
function, called from `main`; new modules get a function of their own.
"""

from __future__ import annotations

import io
import os
import struct
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import assert_type

import korvix
from korvix import KeyPair, SecurityLevel, age, files, hazmat, hpke, keys, parquet, xwing

FAST = keys.ScryptCost(n=1 << 10, r=8, p=1)  # a small scrypt cost: this script runs as a test


def check_version() -> None:
    assert_type(korvix.__version__, str)
    assert korvix.__version__


def check_errors() -> None:
    classes: list[type[korvix.KorvixError]] = [
        korvix.DecapsulationError,
        korvix.DecryptionError,
        korvix.InvalidParameterError,
        korvix.RngError,
        korvix.KeySerializationError,
    ]
    assert all(issubclass(c, korvix.KorvixError) for c in classes)
    try:
        korvix.encapsulate(b"short")
    except korvix.InvalidParameterError as exc:
        assert_type(str(exc), str)


def check_levels() -> SecurityLevel:
    levels = [SecurityLevel.ML_KEM_512, SecurityLevel.ML_KEM_768, SecurityLevel.ML_KEM_1024]
    assert [int(x) for x in levels] == [512, 768, 1024]
    assert SecurityLevel.ML_KEM_768 == 768
    return SecurityLevel.ML_KEM_512


def check_kem(level: SecurityLevel) -> KeyPair:
    kp = korvix.generate_keypair(level)
    assert_type(kp, KeyPair)
    assert_type(kp.public_key, bytes)
    assert_type(kp.secret_key, bytes)
    assert_type(kp.level, SecurityLevel)
    capsule, secret = korvix.encapsulate(kp.public_key, kp.level)
    assert korvix.decapsulate(capsule, kp.secret_key, kp.level) == secret

    fixed = korvix.generate_keypair_deterministic(bytes(32), bytes(32), level)
    c2, s2, m = korvix.encapsulate_deterministic(fixed.public_key, bytes(32), level)
    assert_type(m, bytes)
    assert korvix.decapsulate(c2, fixed.secret_key, level) == s2
    korvix.generate_keypair()  # the default level
    return kp


def check_hybrid(kp: KeyPair) -> None:
    package = korvix.encrypt_hybrid(kp.public_key, b"payload", kp.level)
    assert_type(package, bytes)
    assert korvix.decrypt_hybrid(package, kp.secret_key, kp.level) == b"payload"


def check_key_text(kp: KeyPair) -> None:
    text = korvix.serialize_public_key(kp.public_key)
    assert_type(text, str)
    assert text == kp.public_key_b64()
    assert korvix.deserialize_public_key(text, kp.level) == kp.public_key
    assert korvix.load_public_key_pem(kp.public_key_pem(), kp.level) == kp.public_key
    key, level = korvix.load_public_key_json(kp.public_key_json())
    assert_type(level, SecurityLevel)
    assert key == kp.public_key and level is kp.level

    blob = kp.export_secret_key_raw(b"pw")
    secret, level = korvix.load_secret_key_raw(blob, b"pw")
    assert_type(secret, bytes)
    assert secret == kp.secret_key
    secret, level = korvix.load_secret_key_pem(kp.export_secret_key_pem(b"pw"), b"pw")
    assert secret == kp.secret_key


def check_stream(kp: KeyPair) -> None:
    header, enc = korvix.stream_encryptor_new(kp.public_key, 1024, kp.level)
    assert_type(enc, korvix.StreamEncryptorHandle)
    wire = io.BytesIO()
    wire.write(header)
    for chunk in (b"a" * 1024, b"b" * 10):
        wire.write(enc.encrypt_chunk(chunk))
    assert (enc.chunk_index(), enc.chunk_size(), len(enc.base_nonce())) == (2, 1024, 12)
    wire.write(enc.finalize())

    wire.seek(0)
    dec = korvix.stream_decryptor_from_header(wire.read(len(header)), kp.secret_key, kp.level)
    assert_type(dec, korvix.StreamDecryptorHandle)
    out = b""
    while True:
        (length,) = struct.unpack(">I", wire.read(4))
        assert isinstance(length, int)
        ciphertext, tag = wire.read(length), wire.read(16)
        if length == 0:
            dec.process_eof(tag)
            break
        out += dec.decrypt_chunk(ciphertext, tag)
    assert_type(dec.eof_seen(), bool)
    assert dec.eof_seen() and dec.chunk_index() == 3 and dec.chunk_size() == 1024
    dec.finalize()
    assert out == b"a" * 1024 + b"b" * 10


def expect(error: type[korvix.KorvixError], call: Callable[[], object]) -> None:
    try:
        call()
    except error:
        return
    raise AssertionError(f"no {error.__name__}")


def check_keys(folder: Path) -> keys.Identity:
    me = keys.generate_identity(SecurityLevel.ML_KEM_512)
    assert_type(me, keys.Identity)
    assert_type(me.level, SecurityLevel)
    assert_type(me.public_key, bytes)
    assert_type(me.seed, bytes | None)
    assert_type(me.fingerprint, str)
    assert me.fingerprint == keys.fingerprint(me.public_key)
    assert me.seed is not None and keys.identity_from_seed(me.seed, me.level) == me
    assert keys.identity_from_secret_key(me.secret_key).seed is None
    assert keys.public_key_from_secret_key(me.secret_key) == me.public_key
    package = korvix.encrypt_hybrid(me.public_key, b"x", me.level)
    levels = [keys.level_from_public_key(me.public_key), keys.level_from_secret_key(me.secret_key),
              keys.level_from_capsule(package[:768]), keys.level_from_package(package)]
    assert_type(levels, list[SecurityLevel])
    assert all(level is me.level for level in levels)

    path = folder / "me.key"
    keys.write_identity(path, me, "pass words", cost=FAST)
    assert_type(keys.read_identity(path, b"pass words"), keys.Identity)
    keys.change_passphrase(str(path), "pass words", None)
    keys.write_identity(path, me, overwrite=True)
    text = keys.dump_identity(me, "other words", cost=FAST)
    assert_type(text, str)
    assert keys.identity_is_protected(text) and not keys.identity_is_protected(path.read_bytes())
    info = keys.inspect_identity(text)
    assert_type(info, keys.IdentityInfo)
    assert_type(info.cost, keys.ScryptCost | None)
    assert info.cost == FAST and info.has_seed and info.public_key == me.public_key
    assert keys.DEFAULT_COST.memory > FAST.memory
    assert keys.load_identity(text, "other words") == me

    assert issubclass(keys.PassphraseError, keys.KeyFileError)
    assert issubclass(keys.KeyFormatError, keys.KeyFileError)
    expect(keys.PassphraseError, lambda: keys.load_identity(text, "wrong"))
    expect(keys.KeyFormatError, lambda: keys.identity_from_pkcs8(b"0"))
    expect(keys.KeyFileError, lambda: keys.load_identity("not a key"))

    level, public_key = keys.public_key_from_spki(keys.public_key_to_spki_pem(me.public_key))
    assert keys.read_public_key(keys.public_key_to_spki_pem(me.public_key)) == (level, public_key)
    assert_type(keys.read_public_key(keys.public_key_to_spki_der(public_key)),
                tuple[SecurityLevel, bytes])
    assert_type(public_key, bytes)
    assert keys.public_key_from_spki(keys.public_key_to_spki_der(me.public_key)) == (level,
                                                                                     public_key)
    pem = keys.identity_to_pkcs8_pem(me)
    assert_type(pem, str)
    der = keys.identity_to_pkcs8_der(me, "expanded")
    assert keys.identity_from_pkcs8(pem) == me
    assert keys.identity_from_pkcs8(der).secret_key == me.secret_key
    assert keys.identity_from_pkcs8(keys.identity_to_pkcs8_der(me, "both")) == me
    return me


def check_files(folder: Path, me: keys.Identity) -> None:
    data = os.urandom(3000)
    blob = files.encrypt_bytes(data, me.public_key, chunk_size=1000)
    assert_type(blob, bytes)
    assert blob.startswith(files.MAGIC + bytes([files.VERSION]))
    assert files.decrypt_bytes(blob, me.secret_key, level=me.level) == data
    assert 1 <= files.DEFAULT_CHUNK_SIZE <= files.MAX_CHUNK_SIZE

    seen: list[tuple[int, int | None]] = []
    out = io.BytesIO()
    with open(folder / "data.kvx", "wb") as dst:
        read = files.encrypt_file(io.BytesIO(data), dst, me.public_key, chunk_size=1000,
                                  progress=lambda done, total: seen.append((done, total)))
    with open(folder / "data.kvx", "rb") as src:
        written = files.decrypt_file(src, out, me, progress=None)  # an Identity as the key
    assert_type(written, int)
    assert read == written == len(data) and out.getvalue() == data
    assert seen[-1] == (3000, 3000)

    with files.open_encrypt(folder / "log.kvx", me.public_key, chunk_size=16) as w:
        assert_type(w, files.EncryptingWriter)
        w.write(b"first line\n")
        w.write(memoryview(b"second line\n"))
        assert w.chunk_size == 16
    with files.open_decrypt(str(folder / "log.kvx"), me.secret_key) as r:
        assert_type(r, files.DecryptingReader)
        first = r.readline()
        buffer = bytearray(4)
        assert r.readinto(buffer) == 4 and r.peek()
        rest = list(r)
    assert_type(rest, list[bytes])
    assert first + buffer + b"".join(rest) == b"first line\nsecond line\n"
    with files.open_decrypt((folder / "log.kvx").read_bytes(), me.secret_key) as r:
        assert isinstance(r, files.SeekableReader) and r.seekable()
        assert_type(r.size(), int)
        assert r.seek(-5, io.SEEK_END) == 18 and r.read() == b"line\n"

    writer = files.EncryptingWriter(io.BytesIO(), me.public_key, level=me.level)
    writer.abort()
    other = keys.generate_identity()
    assert issubclass(files.TruncatedError, files.FormatError)
    expect(files.TruncatedError, lambda: files.decrypt_bytes(blob[:-1], me.secret_key))
    expect(files.FormatError, lambda: files.decrypt_bytes(b"NOT A KORVIX FILE", me.secret_key))
    expect(files.LevelMismatchError, lambda: files.decrypt_bytes(blob, other.secret_key))
    expect(files.TruncatedError,  # closing early verifies the rest
           lambda: files.DecryptingReader(io.BytesIO(blob[:-1]), me).close())
    altered = bytearray(files.encrypt_bytes(b"x" * 40, me, chunk_size=16))
    altered[-30] ^= 1  # in the last data frame, after two verified ones
    try:
        files.decrypt_bytes(bytes(altered), me)
    except files.AlteredDataError as exc:
        assert_type(exc.frame, int)
        assert (exc.frame, exc.offset) == (2, len(altered) - 48)
    else:
        raise AssertionError("an altered frame must be refused")


def check_hazmat() -> None:
    alice, bob = hazmat.x25519_generate_private_key(), hazmat.x25519_generate_private_key()
    assert_type(alice, bytes)
    bob_public = assert_type(hazmat.x25519_public_key(bytearray(bob)), bytes)
    shared = assert_type(hazmat.x25519(alice, memoryview(bob_public)), bytes)
    assert shared == hazmat.x25519(bob, hazmat.x25519_public_key(alice))
    key = assert_type(hazmat.hkdf_sha256(shared, salt=b"salt", info=b"info", length=16), bytes)
    assert len(key) == 16 and len(assert_type(hazmat.hmac_sha256(key, b"data"), bytes)) == 32
    key = assert_type(hazmat.hkdf_sha512(shared, salt=b"salt", info=bytearray(b"info"), length=32), bytes)
    assert len(key) == 32 and len(assert_type(hazmat.hmac_sha512(key, memoryview(b"data")), bytes)) == 64


def check_hpke_and_xwing() -> None:
    sk, pk = xwing.generate_keypair()
    ct, ss = xwing.encapsulate(pk)
    assert_type(ss, bytes)
    assert xwing.decapsulate(ct, sk) == ss and xwing.public_key_from_secret_key(sk) == pk
    assert xwing.public_key_from_text(xwing.public_key_to_text(pk)) == pk
    suite = hpke.Suite(hpke.KEM.MLKEM768_X25519, hpke.KDF.SHAKE256, hpke.AEAD.AES_256_GCM)
    private_key, public_key = suite.derive_key_pair(bytearray(32))
    message = suite.encrypt(b"hi", memoryview(public_key), info=b"i", aad=b"a")
    assert suite.decrypt(message, private_key, b"i", b"a") == b"hi"
    enc, sender = suite.setup_sender(public_key, psk=bytes(32), psk_id=b"id")
    assert_type(sender, hpke.SenderContext)
    recipient = suite.setup_recipient(enc, private_key, psk=bytes(32), psk_id=b"id")
    assert recipient.open(sender.seal(b"x", aad=b"y"), aad=b"y") == b"x"
    assert sender.export(b"ctx", 16) == recipient.export(b"ctx", 16)
    expect(korvix.DecryptionError, lambda: suite.decrypt(message, private_key))


def check_age(folder: Path) -> None:
    pq, classic = age.HybridIdentity.generate(), age.X25519Identity.generate()
    assert_type(pq.recipient, age.HybridRecipient)
    assert_type(classic.recipient, age.X25519Recipient)
    assert_type(age.parse_recipient(str(pq.recipient)), "age.X25519Recipient | age.HybridRecipient")
    assert age.parse_identity(pq.to_string()).secret_key == pq.secret_key
    found = age.parse_identity_file(f"# public key: {classic.recipient}\n{classic.to_string()}\n")
    assert_type(found, "list[age.X25519Identity | age.HybridIdentity]")
    recipients: list[age.Recipient] = [pq.recipient, age.HybridIdentity.generate().recipient]
    blob = age.encrypt_bytes(b"to both", recipients, armor=True)
    assert_type(blob, bytes)
    identities: list[age.Identity] = [classic, pq]
    assert age.decrypt_bytes(blob, identities) == b"to both"
    locked = age.encrypt_bytes(b"pw", age.ScryptRecipient("pw", work_factor=4))
    assert age.decrypt_bytes(locked, age.ScryptIdentity("pw")) == b"pw"
    with age.open_encrypt(folder / "log.age", classic.recipient) as w:
        assert_type(w, age.EncryptingWriter)
        w.write(b"line\n")
    with age.open_decrypt(folder / "log.age", classic) as r:
        assert_type(r, age.DecryptingReader)
        assert r.readline() == b"line\n"
        assert r.read() == b""
    with open(folder / "log.age", "rb") as f, age.open_decrypt(f, classic) as r:
        assert isinstance(r, age.SeekableReader)
        assert r.seek(1) == 1 and r.read(3) == b"ine" and r.size() == 5
    out = io.BytesIO()
    assert age.decrypt_file(io.BytesIO(locked), out, age.ScryptIdentity("pw")) == 2
    assert age.looks_like_age(blob[:64]) and age.CHUNK_SIZE == 1 << 16
    for error in (age.HeaderError, age.NoIdentityMatchError, age.HeaderMacError,
                  age.PayloadError, age.ArmorError, age.KeyFormatError, age.RecipientMixError):
        assert issubclass(error, age.AgeError) and issubclass(error, korvix.KorvixError)
    expect(age.RecipientMixError, lambda: age.encrypt_bytes(b"", [pq.recipient, classic.recipient]))
    expect(age.NoIdentityMatchError, lambda: age.decrypt_bytes(blob, classic))


def check_parquet(folder: Path) -> None:
    me = age.HybridIdentity.generate()
    path = folder / "parquet.key"
    path.write_text(me.to_string() + "\n")
    path.chmod(0o600)
    client = parquet.KmsClient({"footer": str(path), parquet.ALLOW_CLASSICAL: "false"})
    assert_type(client.key_ids, frozenset[str])
    wrapped = client.wrap_key(bytes(16), "footer")
    assert_type(wrapped, str)
    assert wrapped.startswith(parquet.PREFIX) and not wrapped.startswith(parquet.PREFIX_CLASSICAL)
    assert_type(client.unwrap_key(wrapped, "footer"), bytes)
    for error in (parquet.ConfigError, parquet.UnknownKeyIdError, parquet.NoIdentityError,
                  parquet.IdentityFileError, parquet.WrappedKeyError, parquet.UnwrapError):
        assert issubclass(error, parquet.ParquetKeyError) and issubclass(error, korvix.KorvixError)
    expect(parquet.UnknownKeyIdError, lambda: client.unwrap_key(wrapped, "column"))


def main() -> None:
    check_version()
    check_hazmat()
    check_errors()
    kp = check_kem(check_levels())
    check_hybrid(kp)
    check_key_text(kp)
    check_stream(kp)
    check_hpke_and_xwing()
    with tempfile.TemporaryDirectory() as folder:
        check_files(Path(folder), check_keys(Path(folder)))
        check_age(Path(folder))
        check_parquet(Path(folder))


if __name__ == "__main__":
    main()
