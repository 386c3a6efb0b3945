"""korvix.xwing and korvix.hpke beyond the known answers: both directions against
`cryptography`'s HPKE for every suite the two share, implicit rejection, the PSK and auth
rules, the sequence number and its limit, the single-shot framing, and X-Wing's text form."""

import hashlib
import itertools
import os

import pytest
from cryptography.hazmat.primitives import hpke as c_hpke
from cryptography.hazmat.primitives.asymmetric import mlkem as c_mlkem, x25519 as c_x25519

import korvix
from helpers import X25519_LOW_ORDER
from korvix import keys, xwing
from korvix.hpke import AEAD, KDF, KEM, Suite

# --- cryptography's key objects from korvix's raw keys -------------------------------------


# (private key from raw bytes, public key from raw bytes) per KEM other than X-Wing
C_KEYS = {
    KEM.X25519: (c_x25519.X25519PrivateKey.from_private_bytes, c_x25519.X25519PublicKey.from_public_bytes),
    KEM.MLKEM768: (c_mlkem.MLKEM768PrivateKey.from_seed_bytes, c_mlkem.MLKEM768PublicKey.from_public_bytes),
    KEM.MLKEM1024: (c_mlkem.MLKEM1024PrivateKey.from_seed_bytes, c_mlkem.MLKEM1024PublicKey.from_public_bytes),
}


def c_private(kem, sk):
    if kem in C_KEYS:
        return C_KEYS[kem][0](sk)
    expanded = hashlib.shake_256(sk).digest(96)  # X-Wing: d || z || X25519 secret
    return c_hpke.MLKEM768X25519PrivateKey(c_mlkem.MLKEM768PrivateKey.from_seed_bytes(expanded[:64]),
                                           c_x25519.X25519PrivateKey.from_private_bytes(expanded[64:]))


def c_public(kem, pk):
    if kem in C_KEYS:
        return C_KEYS[kem][1](pk)
    return c_hpke.MLKEM768X25519PublicKey(c_mlkem.MLKEM768PublicKey.from_public_bytes(pk[:1184]),
                                          c_x25519.X25519PublicKey.from_public_bytes(pk[1184:]))


SHARED = [(k, f, a) for k, f, a in itertools.product(
    (KEM.X25519, KEM.MLKEM768, KEM.MLKEM1024, KEM.MLKEM768_X25519),
    (KDF.HKDF_SHA256, KDF.SHAKE128, KDF.SHAKE256),
    (AEAD.AES_128_GCM, AEAD.AES_256_GCM, AEAD.CHACHA20_POLY1305))]


def c_suite(kem, kdf, aead):
    return c_hpke.Suite(getattr(c_hpke.KEM, kem.name), getattr(c_hpke.KDF, kdf.name),
                        getattr(c_hpke.AEAD, aead.name))


@pytest.mark.parametrize("kem,kdf,aead", SHARED, ids=lambda x: x.name)
def test_both_ways_against_cryptography(kem, kdf, aead):
    ours, theirs = Suite(kem, kdf, aead), c_suite(kem, kdf, aead)
    sk, pk = ours.generate_key_pair()
    info = b"app info " + bytes([kem & 0xFF, kdf, aead])
    for pt in (b"", os.urandom(1), os.urandom(1000)):
        assert theirs.decrypt(ours.encrypt(pt, pk, info), c_private(kem, sk), info) == pt
        assert ours.decrypt(theirs.encrypt(pt, c_public(kem, pk), info), sk, info) == pt
    with_aad = getattr(theirs, "_encrypt_with_aad", None)  # private, and only in some versions
    if with_aad is not None:
        assert ours.decrypt(with_aad(b"pt", c_public(kem, pk), info, b"aad"), sk, info, b"aad") == b"pt"


def test_ml_kem_seed_keys_match_cryptography():
    # An ML-KEM private key is the seed d || z: cryptography derives the same public key.
    for kem, c_cls in ((KEM.MLKEM768, c_mlkem.MLKEM768PrivateKey), (KEM.MLKEM1024, c_mlkem.MLKEM1024PrivateKey)):
        sk, pk = Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM).generate_key_pair()
        assert len(sk) == 64
        assert c_cls.from_seed_bytes(sk).public_key().public_bytes_raw() == pk


SIZES = {KEM.X25519: (32, 32, 32), KEM.MLKEM512: (64, 800, 768), KEM.MLKEM768: (64, 1184, 1088),
         KEM.MLKEM1024: (64, 1568, 1568), KEM.MLKEM768_X25519: (32, 1216, 1120)}


@pytest.mark.parametrize("kem", list(KEM), ids=lambda k: k.name)
def test_round_trip_sizes_and_aad_binding(kem):
    suite = Suite(kem, KDF.SHAKE256, AEAD.CHACHA20_POLY1305)
    sk, pk = suite.generate_key_pair()
    nsk, npk, nenc = SIZES[kem]
    assert (len(sk), len(pk)) == (nsk, npk)
    assert suite.derive_key_pair(b"ikm" * 11) == suite.derive_key_pair(b"ikm" * 11)
    ct = suite.encrypt(b"hello", pk, b"info", b"aad")
    assert len(ct) == nenc + 5 + 16
    assert suite.decrypt(ct, sk, b"info", b"aad") == b"hello"
    for info, aad in ((b"info", b"other"), (b"other", b"aad")):
        with pytest.raises(korvix.DecryptionError):
            suite.decrypt(ct, sk, info, aad)


@pytest.mark.parametrize("aead", [AEAD.AES_128_GCM, AEAD.CHACHA20_POLY1305], ids=lambda a: a.name)
def test_long_messages_and_mutable_buffers(aead):
    # From 4 KiB on the AEAD runs without the interpreter lock; a bytearray ciphertext is copied
    # before it is read twice (tag, then plaintext).
    suite = Suite(KEM.MLKEM768, KDF.HKDF_SHA256, aead)
    sk, pk = suite.generate_key_pair()
    for n in (4095, 4096, 70000):
        pt = os.urandom(n)
        ct = suite.encrypt(bytearray(pt), memoryview(pk), bytearray(b"info"), memoryview(b"aad"))
        assert suite.decrypt(bytearray(ct), bytearray(sk), b"info", b"aad") == pt
        assert suite.decrypt(memoryview(ct), sk, b"info", b"aad") == pt


@pytest.mark.parametrize("cut", [0, 1, "enc", "enc+15"])
def test_decrypt_refuses_short_or_damaged_input(cut):
    suite = Suite(KEM.MLKEM768_X25519, KDF.HKDF_SHA256, AEAD.AES_256_GCM)
    sk, pk = suite.generate_key_pair()
    ct = suite.encrypt(b"x" * 40, pk)
    damaged = {0: ct[:-1] + bytes([ct[-1] ^ 1]), 1: ct[:1] + bytes([ct[1] ^ 1]) + ct[2:],
               "enc": ct[:1120], "enc+15": ct[:1135]}[cut]
    with pytest.raises(korvix.DecryptionError):
        suite.decrypt(damaged, sk)


def test_low_order_x25519_enc_is_a_decryption_error():
    suite = Suite(KEM.X25519, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
    sk, _ = suite.generate_key_pair()
    with pytest.raises(korvix.DecryptionError):
        suite.decrypt(bytes(32) + bytes(16), sk)
    with pytest.raises(korvix.InvalidParameterError):
        suite.encrypt(b"", bytes(32))  # a low-order recipient key


@pytest.mark.parametrize("point", X25519_LOW_ORDER.values(), ids=X25519_LOW_ORDER.keys())
def test_xwing_key_with_a_low_order_x25519_part_is_refused(point):
    sk, pk = xwing.generate_keypair()
    bad = pk[:1184] + point
    with pytest.raises(ValueError):  # cryptography refuses it too
        c_suite(KEM.MLKEM768_X25519, KDF.HKDF_SHA256, AEAD.AES_128_GCM).encrypt(
            b"", c_public(KEM.MLKEM768_X25519, bad), b"")
    suite = Suite(KEM.MLKEM768_X25519, KDF.SHAKE256, AEAD.CHACHA20_POLY1305)
    for call in (lambda: xwing.encapsulate(bad), lambda: xwing.encapsulate_deterministic(bad, bytes(64)),
                 lambda: suite.encrypt(b"", bad), lambda: suite.setup_sender(bad),
                 lambda: suite._setup_sender_for_testing(bad, bytes(64))):
        with pytest.raises(korvix.InvalidParameterError, match="X25519 part is of low order"):
            call()
    # Decapsulation does not check: a low-order ct_X still gives a secret (implicit rejection).
    ct, ss = xwing.encapsulate(pk)
    other = xwing.decapsulate(ct[:1088] + point, sk)
    assert len(other) == 32 and other != ss
    assert suite.setup_recipient(ct[:1088] + point, sk).export(b"", 8)


# --- implicit rejection --------------------------------------------------------------------

@pytest.mark.parametrize("where", [0, 1087, 1088, 1119], ids=["ct_M first", "ct_M last", "ct_X first", "ct_X last"])
def test_xwing_changed_ciphertext_gives_another_secret(where):
    sk, pk = xwing.generate_keypair()
    ct, ss = xwing.encapsulate(pk)
    changed = bytearray(ct)
    changed[where] ^= 0x40
    other = xwing.decapsulate(bytes(changed), sk)
    assert len(other) == 32 and other != ss
    assert xwing.decapsulate(bytes(changed), sk) == other  # deterministic, nothing cached


@pytest.mark.parametrize("kem", [KEM.MLKEM512, KEM.MLKEM768, KEM.MLKEM1024, KEM.MLKEM768_X25519],
                         ids=lambda k: k.name)
def test_hpke_changed_enc_sets_up_a_different_context(kem):
    suite = Suite(kem, KDF.HKDF_SHA256, AEAD.EXPORT_ONLY)
    sk, pk = suite.generate_key_pair()
    enc, sender = suite.setup_sender(pk)
    changed = bytes([enc[0] ^ 1]) + enc[1:]
    recipient = suite.setup_recipient(changed, sk)  # no exception: another shared secret
    assert recipient.export(b"ctx", 32) != sender.export(b"ctx", 32)
    assert suite.setup_recipient(enc, sk).export(b"ctx", 32) == sender.export(b"ctx", 32)


# --- modes ---------------------------------------------------------------------------------

PSK = b"k" * 32


@pytest.mark.parametrize("kwargs", [{"psk": PSK}, {"psk_id": b"id"}, {"psk": b"", "psk_id": b"id"},
                                    {"psk": PSK, "psk_id": b""}, {"psk": PSK[:1], "psk_id": b"id"},
                                    {"psk": PSK[:31], "psk_id": b"id"}],
                         ids=["psk only", "psk_id only", "empty psk", "empty psk_id", "1-byte psk",
                              "31-byte psk"])
def test_psk_and_psk_id_both_or_neither(kwargs):
    suite = Suite(KEM.X25519, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
    sk, pk = suite.generate_key_pair()
    enc, _ = suite.setup_sender(pk)
    with pytest.raises(korvix.InvalidParameterError, match="psk"):
        suite.setup_sender(pk, **kwargs)
    with pytest.raises(korvix.InvalidParameterError, match="psk"):
        suite.setup_recipient(enc, sk, **kwargs)


@pytest.mark.parametrize("kdf", list(KDF), ids=lambda k: k.name)
@pytest.mark.parametrize("auth,psk", [(False, True), (True, False), (True, True)], ids=["psk", "auth", "auth-psk"])
def test_modes_need_the_same_inputs_on_both_sides(kdf, auth, psk):
    suite = Suite(KEM.X25519, kdf, AEAD.CHACHA20_POLY1305)
    sk_r, pk_r = suite.generate_key_pair()
    sk_s, pk_s = suite.generate_key_pair()
    s_kw = {"psk": PSK, "psk_id": b"id"} if psk else {}
    r_kw = dict(s_kw)
    if auth:
        s_kw["sender_private_key"], r_kw["sender_public_key"] = sk_s, pk_s
    enc, sender = suite.setup_sender(pk_r, b"info", **s_kw)
    ct = sender.seal(b"message")
    assert suite.setup_recipient(enc, sk_r, b"info", **r_kw).open(ct) == b"message"
    wrong = [dict(r_kw, psk=b"j" * 32) if psk else None, {},
             dict(r_kw, sender_public_key=suite.generate_key_pair()[1]) if auth else None]
    for kw in filter(lambda w: w is not None, wrong):
        with pytest.raises(korvix.DecryptionError):
            suite.setup_recipient(enc, sk_r, b"info", **kw).open(ct)


@pytest.mark.parametrize("kem", [KEM.MLKEM768, KEM.MLKEM768_X25519], ids=lambda k: k.name)
def test_auth_modes_only_with_x25519(kem):
    suite = Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
    sk, pk = suite.generate_key_pair()
    enc, _ = suite.setup_sender(pk)
    with pytest.raises(korvix.InvalidParameterError, match="auth"):
        suite.setup_sender(pk, sender_private_key=bytes(32))
    with pytest.raises(korvix.InvalidParameterError, match="auth"):
        suite.setup_recipient(enc, sk, sender_public_key=bytes(32))


# --- contexts ------------------------------------------------------------------------------

def context_pair(aead=AEAD.AES_128_GCM, kdf=KDF.HKDF_SHA256):
    suite = Suite(KEM.X25519, kdf, aead)
    sk, pk = suite.generate_key_pair()
    enc, sender = suite.setup_sender(pk, b"info")
    return sender, suite.setup_recipient(enc, sk, b"info")


def test_messages_open_in_order_and_a_failure_does_not_advance():
    sender, recipient = context_pair()
    first, second = sender.seal(b"one"), sender.seal(b"two", b"aad")
    assert first != sender.seal(b"one")  # another nonce each time
    with pytest.raises(korvix.DecryptionError):
        recipient.open(second, b"aad")  # out of order
    with pytest.raises(korvix.DecryptionError):
        recipient.open(first[:-1] + bytes([first[-1] ^ 1]))
    assert recipient.open(first) == b"one"
    assert recipient.open(second, b"aad") == b"two"


@pytest.mark.parametrize("kdf", list(KDF), ids=lambda k: k.name)
def test_sequence_limit_is_refused_on_both_sides(kdf):
    sender, recipient = context_pair(AEAD.CHACHA20_POLY1305, kdf)
    last = (1 << 96) - 2  # the last sequence number a message may use
    sender._set_sequence_for_testing(last)
    recipient._set_sequence_for_testing(last)
    ct = sender.seal(b"last one")
    assert recipient.open(ct) == b"last one"
    with pytest.raises(korvix.InvalidParameterError, match="limit"):
        sender.seal(b"one too many")
    with pytest.raises(korvix.InvalidParameterError, match="limit"):
        recipient.open(ct)
    # The nonce carries all 96 bits: seq 2^64 differs from seq 0.
    sender2, recipient2 = context_pair()
    sender2._set_sequence_for_testing(1 << 64)
    with pytest.raises(korvix.DecryptionError):
        recipient2.open(sender2.seal(b"x"))


def test_roles_and_export_only():
    sender, recipient = context_pair()
    assert not hasattr(sender, "open") and not hasattr(recipient, "seal")
    suite = Suite(KEM.MLKEM512, KDF.SHAKE128, AEAD.EXPORT_ONLY)
    sk, pk = suite.generate_key_pair()
    enc, s = suite.setup_sender(pk)
    with pytest.raises(korvix.InvalidParameterError, match="export-only"):
        s.seal(b"x")
    with pytest.raises(korvix.InvalidParameterError, match="export-only"):
        suite.encrypt(b"x", pk)
    assert suite.setup_recipient(enc, sk).export(b"", 100) == s.export(b"", 100)


@pytest.mark.parametrize("kdf,limit", [(KDF.HKDF_SHA256, 255 * 32), (KDF.SHAKE128, 65535), (KDF.SHAKE256, 65535)],
                         ids=lambda x: getattr(x, "name", str(x)))
def test_export_lengths(kdf, limit):
    sender, _ = context_pair(AEAD.AES_256_GCM, kdf)
    long = sender.export(b"ctx", limit)
    assert len(long) == limit and sender.export(b"ctx", 0) == b""
    assert sender.export(b"ctx", 10) != long[:10]  # both labeled forms bind L in
    with pytest.raises(korvix.InvalidParameterError):
        sender.export(b"ctx", limit + 1)


@pytest.mark.parametrize("kem", list(KEM), ids=lambda k: k.name)
def test_wrong_key_sizes(kem):
    suite = Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
    sk, pk = suite.generate_key_pair()
    enc, _ = suite.setup_sender(pk)
    with pytest.raises(korvix.InvalidParameterError, match="public key"):
        suite.encrypt(b"", pk + b"\0")
    with pytest.raises(korvix.InvalidParameterError, match="private key"):
        suite.decrypt(bytes(2000), sk[:-1])
    with pytest.raises(korvix.DecapsulationError):
        suite.setup_recipient(enc[:-1], sk)


@pytest.mark.parametrize("kem", [KEM.MLKEM768, KEM.MLKEM768_X25519], ids=lambda k: k.name)
def test_non_canonical_ml_kem_public_key_is_refused(kem):
    _, pk = Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM).generate_key_pair()
    bad = b"\xff\xff\xff" + pk[3:]  # a 12-bit field of 4095 >= q
    with pytest.raises(korvix.InvalidParameterError, match="modulus"):
        Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM).encrypt(b"", bad)
    if kem is KEM.MLKEM768_X25519:
        with pytest.raises(korvix.InvalidParameterError, match="modulus"):
            xwing.encapsulate(bad)


def test_fixed_ephemeral_input_sizes():
    for kem, good in ((KEM.MLKEM768, 32), (KEM.MLKEM768_X25519, 64)):
        suite = Suite(kem, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
        _, pk = suite.generate_key_pair()
        first, again = (suite._setup_sender_for_testing(pk, bytes(good))[0] for _ in range(2))
        assert first == again
        with pytest.raises(korvix.InvalidParameterError, match="ephemeral"):
            suite._setup_sender_for_testing(pk, bytes(good + 1))


def test_reprs_name_the_suite_and_show_no_secret():
    suite = Suite(KEM.MLKEM768_X25519, KDF.HKDF_SHA256, AEAD.AES_128_GCM)
    assert repr(suite) == "Suite(KEM.MLKEM768_X25519, KDF.HKDF_SHA256, AEAD.AES_128_GCM)"
    sk, pk = suite.generate_key_pair()
    enc, sender = suite.setup_sender(pk, psk=PSK, psk_id=b"id")
    recipient = suite.setup_recipient(enc, sk, psk=PSK, psk_id=b"id")
    assert repr(sender) == f"<SenderContext of {suite!r}>"
    assert repr(recipient) == f"<RecipientContext of {suite!r}>"
    with pytest.raises(AttributeError):  # what the repr names is what the calls use
        suite.kem = KEM.X25519  # type: ignore[misc]


def test_suite_accepts_enum_values_only():
    assert Suite(0x647A, 1, 3).kem is KEM.MLKEM768_X25519  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        Suite(KEM.X25519, 0x0002, AEAD.AES_128_GCM)  # type: ignore[arg-type]  # HKDF-SHA384: not here


# --- X-Wing --------------------------------------------------------------------------------

@pytest.mark.parametrize("call,args,match", [
    (xwing.public_key_from_secret_key, (bytes(31),), "32 bytes"),
    (xwing.encapsulate, (bytes(1215),), "1216 bytes"),
    (xwing.encapsulate_deterministic, (bytes(1216), bytes(63)), "64 bytes"),
    (xwing.decapsulate, (bytes(1119), bytes(32)), "1120 bytes"),
    (xwing.decapsulate, (bytes(1120), bytes(33)), "32 bytes"),
])
def test_xwing_lengths(call, args, match):
    with pytest.raises(korvix.InvalidParameterError, match=match):
        call(*args)


def test_xwing_keys_are_the_hpke_keys():
    sk, pk = xwing.generate_keypair()
    assert xwing.public_key_from_secret_key(bytearray(sk)) == pk
    suite = Suite(KEM.MLKEM768_X25519, KDF.HKDF_SHA256, AEAD.CHACHA20_POLY1305)
    assert suite.decrypt(suite.encrypt(b"m", memoryview(pk)), sk) == b"m"


def test_xwing_text_round_trip_and_strictness():
    _, pk = xwing.generate_keypair()
    text = xwing.public_key_to_text(pk)
    assert text.startswith("xwing1") and len(text) == 6 + 1946 + 6
    assert xwing.public_key_from_text(f"  {text}\n") == pk
    flipped = text[:-1] + ("q" if text[-1] != "q" else "p")
    bad = {
        "upper case": text.upper(),
        "other prefix": "age1pq1" + text[6:],
        "short": text[:-1],
        "alphabet": text[:10] + "b" + text[11:],  # 'b' is not in Bech32's alphabet
        "checksum": flipped,
    }
    for _why, t in bad.items():
        with pytest.raises(korvix.KeySerializationError):
            xwing.public_key_from_text(t)
    with pytest.raises(korvix.InvalidParameterError):
        xwing.public_key_to_text(pk[:-1])


def test_xwing_spki_and_pkcs8_round_trip_and_layout():
    sk, pk = xwing.generate_keypair()
    oid = bytes.fromhex("060b2b0601040183e62d81c87a")  # 1.3.6.1.4.1.62253.25722
    spki = keys.xwing_public_key_to_spki_der(pk)
    assert spki == bytes.fromhex("308204d4300d") + oid + bytes.fromhex("038204c100") + pk
    assert keys.xwing_public_key_from_spki(spki) == pk
    assert keys.xwing_public_key_from_spki(keys.xwing_public_key_to_spki_pem(pk)) == pk
    pkcs8 = keys.xwing_secret_key_to_pkcs8_der(sk)
    assert pkcs8 == bytes.fromhex("3034020100300d") + oid + bytes.fromhex("0420") + sk
    assert keys.xwing_secret_key_from_pkcs8(keys.xwing_secret_key_to_pkcs8_pem(sk)) == sk


def test_xwing_spki_and_pkcs8_readers_are_strict():
    from korvix import _der as der

    sk, pk = xwing.generate_keypair()
    oid = der.encode_oid("1.3.6.1.4.1.62253.25722")
    alg, alg_params = der.sequence(oid), der.sequence(oid, b"\x05\x00")
    mlkem_alg = der.sequence(der.encode_oid("2.16.840.1.101.3.4.4.2"))

    def spki(algorithm=alg, bits=b"\x00" + pk):
        return der.sequence(algorithm, der.tlv(der.BIT_STRING, bits))

    def pkcs8(version=b"\x00", algorithm=alg, key=sk, extra=b""):
        return der.sequence(der.tlv(der.INTEGER, version), algorithm, der.tlv(der.OCTET_STRING, key), extra)

    assert keys.xwing_public_key_from_spki(spki()) == pk and keys.xwing_secret_key_from_pkcs8(pkcs8()) == sk
    for data, match in [(spki() + b"\0", "trailing"), (spki(mlkem_alg), "id-XWing"), (spki(alg_params), "id-XWing"),
                        (spki(bits=b"\x01" + pk), "unused bits"), (spki(bits=b"\x00" + pk[:-1]), "1215 bytes")]:
        with pytest.raises(keys.KeyFormatError, match=match):
            keys.xwing_public_key_from_spki(data)
    for data, match in [(pkcs8(version=b"\x01"), "version"), (pkcs8(algorithm=alg_params), "id-XWing"),
                        (pkcs8(key=sk + b"\0"), "33 bytes"), (pkcs8(extra=b"\x81\x01\x00"), "unexpected element"),
                        (pkcs8()[:-1], "past the end")]:
        with pytest.raises(keys.KeyFormatError, match=match):
            keys.xwing_secret_key_from_pkcs8(data)
    with pytest.raises(korvix.InvalidParameterError):
        keys.xwing_public_key_to_spki_der(pk[:-1])


# --- the PSK key schedule, rebuilt from hashlib and cryptography ----------------------------
# The vectors and cryptography cover base mode only; this model of RFC 9180 section 5.1 (two
# stages, HKDF-SHA256) and of the one-stage LabeledDerive (SHAKE) checks the PSK mode's inputs.

def i2osp2(n):
    return n.to_bytes(2, "big")


def model_schedule(kdf, suite_id, mode, ss, info, psk, psk_id, nk):
    import hmac

    if kdf is KDF.HKDF_SHA256:
        def extract(salt, label, ikm):
            return hmac.digest(salt or bytes(32), b"HPKE-v1" + suite_id + label + ikm, "sha256")

        def expand(prk, label, ctx, n):
            info_ = i2osp2(n) + b"HPKE-v1" + suite_id + label + ctx
            out, t, i = b"", b"", 1
            while len(out) < n:
                t = hmac.digest(prk, t + info_ + bytes([i]), "sha256")
                out, i = out + t, i + 1
            return out[:n]

        ctx = bytes([mode]) + extract(b"", b"psk_id_hash", psk_id) + extract(b"", b"info_hash", info)
        secret = extract(ss, b"secret", psk)
        exporter = expand(secret, b"exp", ctx, 32)
        return (expand(secret, b"key", ctx, nk), expand(secret, b"base_nonce", ctx, 12),
                lambda c, n: expand(exporter, b"sec", c, n))
    xof = hashlib.shake_128 if kdf is KDF.SHAKE128 else hashlib.shake_256
    nh = 32 if kdf is KDF.SHAKE128 else 64

    def derive(ikm, label, ctx, n):
        return xof(ikm + b"HPKE-v1" + suite_id + i2osp2(len(label)) + label + i2osp2(n) + ctx).digest(n)

    lp = lambda x: i2osp2(len(x)) + x  # noqa: E731
    out = derive(lp(psk) + lp(ss), b"secret", bytes([mode]) + lp(psk_id) + lp(info), nk + 12 + nh)
    exporter = out[nk + 12:]
    return out[:nk], out[nk:nk + 12], lambda c, n: derive(exporter, b"sec", c, n)


@pytest.mark.parametrize("kdf", list(KDF), ids=lambda k: k.name)
def test_psk_mode_key_schedule_matches_a_model(kdf):
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

    suite = Suite(KEM.MLKEM768, kdf, AEAD.CHACHA20_POLY1305)
    sk, pk = suite.generate_key_pair()
    psk, psk_id, info = os.urandom(32), b"psk id", b"info"
    enc, sender = suite._setup_sender_for_testing(pk, os.urandom(32), info, psk=psk, psk_id=psk_id)
    ss = c_mlkem.MLKEM768PrivateKey.from_seed_bytes(sk).decapsulate(enc)
    suite_id = b"HPKE" + i2osp2(KEM.MLKEM768) + i2osp2(kdf) + i2osp2(AEAD.CHACHA20_POLY1305)
    key, nonce, export = model_schedule(kdf, suite_id, 1, ss, info, psk, psk_id, 32)
    assert sender.seal(b"message", b"aad") == ChaCha20Poly1305(key).encrypt(nonce, b"message", b"aad")
    second = bytes([nonce[-1] ^ 1])
    assert sender.seal(b"two") == ChaCha20Poly1305(key).encrypt(nonce[:-1] + second, b"two", b"")
    assert sender.export(b"exp ctx", 77) == export(b"exp ctx", 77)
