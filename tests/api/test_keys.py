"""korvix.keys: key helpers, SubjectPublicKeyInfo / PKCS#8 for ML-KEM (checked both ways
against the cryptography package and against hand-assembled DER), and identity files."""

import base64
import hashlib
import json
import os
import pathlib

import pytest
from cryptography.hazmat.primitives import serialization as ser
from cryptography.hazmat.primitives.asymmetric import mlkem

import korvix
from helpers import CHEAP, PEER, file_mode, seed_of
from korvix import keys
from korvix.keys import KeyFileError, KeyFormatError, PassphraseError, ScryptCost

L512, L768, L1024 = (
    korvix.SecurityLevel.ML_KEM_512,
    korvix.SecurityLevel.ML_KEM_768,
    korvix.SecurityLevel.ML_KEM_1024,
)
LEVELS = [L512, L768, L1024]
PK_SIZE = {512: 800, 768: 1184, 1024: 1568}
SK_SIZE = {512: 1632, 768: 2400, 1024: 3168}
CT_SIZE = {512: 768, 768: 1088, 1024: 1568}
# DER of the AlgorithmIdentifier SEQUENCE { id-alg-ml-kem-* } (2.16.840.1.101.3.4.4.1/2/3).
ALG = {
    n: bytes.fromhex("300b06096086480165030404") + bytes([i])
    for i, n in enumerate((512, 768, 1024), 1)
}
VECTORS = pathlib.Path(__file__).parents[1] / "vectors"


def spki_by_hand(n: int, pk: bytes) -> bytes:
    """SubjectPublicKeyInfo assembled from fixed bytes: every length here is two bytes."""
    bits = b"\x03\x82" + (len(pk) + 1).to_bytes(2, "big") + b"\x00" + pk
    body = ALG[n] + bits
    return b"\x30\x82" + len(body).to_bytes(2, "big") + body


def pkcs8_seed_by_hand(n: int, seed: bytes) -> bytes:
    """OneAsymmetricKey v0 with the [0] seed: all lengths fit one byte."""
    body = b"\x02\x01\x00" + ALG[n] + b"\x04\x42\x80\x40" + seed
    return b"\x30" + bytes([len(body)]) + body


# --- key helpers ---------------------------------------------------------------------------


@pytest.mark.parametrize("level", LEVELS, ids=str)
def test_key_helpers_agree_with_the_core(level):
    kp = korvix.generate_keypair(level)
    capsule, _ = korvix.encapsulate(kp.public_key, level)
    assert keys.public_key_from_secret_key(kp.secret_key) == kp.public_key
    for fn, data in [
        (keys.level_from_public_key, kp.public_key),
        (keys.level_from_secret_key, kp.secret_key),
        (keys.level_from_capsule, capsule),
    ]:
        assert fn(data) is level
    assert repr(kp) == f"KeyPair(level=MlKem{int(level)}, fp={keys.fingerprint(kp.public_key)})"
    assert keys.identity_from_secret_key(kp.secret_key).fingerprint in repr(kp)


@pytest.mark.parametrize(
    "fn, size",
    [
        (keys.level_from_public_key, 1183),
        (keys.level_from_secret_key, 2401),
        (keys.level_from_capsule, 0),
        (keys.public_key_from_secret_key, 1184),
        (keys.level_from_package, 795),  # shorter than an empty ML-KEM-512 package
        (keys.level_from_package, 1116),  # an empty ML-KEM-768 package, or 512 with 320 bytes
    ],
)
def test_lengths_that_fit_no_single_level_are_refused(fn, size):
    with pytest.raises(korvix.InvalidParameterError):
        fn(bytes(size))


def test_package_level_where_only_ml_kem_512_fits():
    kp = korvix.generate_keypair(L512)
    for n in (0, 319):
        assert keys.level_from_package(korvix.encrypt_hybrid(kp.public_key, bytes(n), L512)) is L512


@pytest.mark.parametrize(
    "case",
    json.loads((VECTORS / "mlkem_dk_check.json").read_text())["cases"][::3],
    ids=lambda c: f"{c['tgId']}-{c['tcId']}",
)
def test_secret_key_hash_check_follows_fips_203(case):
    dk = bytes.fromhex(case["dk"])
    if case["testPassed"]:
        assert keys.identity_from_secret_key(dk).public_key == keys.public_key_from_secret_key(dk)
    else:
        with pytest.raises(ValueError, match="hash check"):
            keys.identity_from_secret_key(dk)


def test_identity_construction_checks_its_pieces():
    ident = keys.identity_from_seed(seed_of(1))
    other = keys.identity_from_seed(seed_of(2))
    bad = [
        (ident.public_key[:-1], ident.secret_key, None, "public key is"),
        (other.public_key, ident.secret_key, None, "does not match"),
        (ident.public_key, ident.secret_key, other.seed, "does not derive"),
        (ident.public_key, ident.secret_key, ident.seed[:63], "seed is 63"),
    ]
    for pk, sk, seed, message in bad:
        with pytest.raises(ValueError, match=message):
            keys.Identity(L768, pk, sk, seed)
    assert "secret" not in repr(ident) and ident.secret_key.hex()[:16] not in repr(ident)


# --- SubjectPublicKeyInfo and PKCS#8 -------------------------------------------------------


@pytest.mark.parametrize("level", LEVELS, ids=str)
def test_standard_formats_match_hand_assembled_der(level):
    n = int(level)
    ident = keys.identity_from_seed(seed_of(n), level)
    kp = korvix.generate_keypair_deterministic(seed_of(n)[:32], seed_of(n)[32:], level)
    assert (ident.public_key, ident.secret_key) == (kp.public_key, kp.secret_key)
    assert keys.public_key_to_spki_der(kp.public_key) == spki_by_hand(n, kp.public_key)
    assert keys.identity_to_pkcs8_der(ident) == pkcs8_seed_by_hand(n, ident.seed)
    for form in ("seed", "expanded", "both"):
        der = keys.identity_to_pkcs8_der(ident, form)
        pem = keys.identity_to_pkcs8_pem(ident, form)
        expected_seed = None if form == "expanded" else ident.seed
        for data in (der, pem, pem.encode()):
            back = keys.identity_from_pkcs8(data)
            assert (
                back.secret_key == kp.secret_key
                and back.seed == expected_seed
                and back.level is level
            )
    for data in (
        keys.public_key_to_spki_der(kp.public_key),
        keys.public_key_to_spki_pem(kp.public_key),
    ):
        assert keys.public_key_from_spki(data) == (level, kp.public_key)


def test_expanded_and_both_forms_byte_layout():
    ident = keys.identity_from_seed(seed_of(5), L512)
    expanded = keys.identity_to_pkcs8_der(ident, "expanded")
    assert (
        expanded
        == bytes.fromhex("30820678020100")
        + ALG[512]
        + bytes.fromhex("0482066404820660")
        + ident.secret_key
    )
    both = keys.identity_to_pkcs8_der(ident, "both")
    head = bytes.fromhex("308206be020100") + ALG[512] + bytes.fromhex("048206aa308206a60440")
    assert both == head + ident.seed + bytes.fromhex("04820660") + ident.secret_key


def test_pkcs8_seed_form_reads_published_keygen_vectors():
    for case in json.loads((VECTORS / "mlkem_keygen.json").read_text())["cases"][::10]:
        n = int(case["parameterSet"].rsplit("-", 1)[1])
        seed = bytes.fromhex(case["d"] + case["z"])
        ident = keys.identity_from_pkcs8(pkcs8_seed_by_hand(n, seed))
        assert (
            ident.public_key.hex().upper() == case["ek"]
            and ident.secret_key.hex().upper() == case["dk"]
        )


def test_seedless_identity_cannot_be_written_in_seed_form():
    ident = keys.identity_from_secret_key(korvix.generate_keypair().secret_key)
    for form in ("seed", "both"):
        with pytest.raises(ValueError, match="seed"):
            keys.identity_to_pkcs8_der(ident, form)


@pytest.mark.parametrize("n", [768, 1024])
def test_cryptography_keys_load_in_korvix(n):
    seed = os.urandom(64)
    peer = PEER[n].from_seed_bytes(seed)
    level = keys.level_from_public_key(peer.public_key().public_bytes_raw())
    for enc in (ser.Encoding.DER, ser.Encoding.PEM):
        ident = keys.identity_from_pkcs8(
            peer.private_bytes(enc, ser.PrivateFormat.PKCS8, ser.NoEncryption())
        )
        assert ident.seed == seed and ident.public_key == peer.public_key().public_bytes_raw()
        level_spki, pk = keys.public_key_from_spki(
            peer.public_key().public_bytes(enc, ser.PublicFormat.SubjectPublicKeyInfo)
        )
        assert (level_spki, pk) == (level, ident.public_key)
    ss, capsule = peer.public_key().encapsulate()
    assert korvix.decapsulate(capsule, ident.secret_key, level) == ss
    capsule, ss = korvix.encapsulate(pk, level)
    assert peer.decapsulate(capsule) == ss


@pytest.mark.parametrize("n", [768, 1024])
def test_korvix_keys_load_in_cryptography(n):
    level = keys.level_from_public_key(bytes(PK_SIZE[n]))
    ident = keys.generate_identity(level)
    reference = PEER[n].from_seed_bytes(ident.seed)
    assert keys.identity_to_pkcs8_der(ident) == reference.private_bytes(
        ser.Encoding.DER, ser.PrivateFormat.PKCS8, ser.NoEncryption()
    )
    spki_pem = reference.public_key().public_bytes(
        ser.Encoding.PEM, ser.PublicFormat.SubjectPublicKeyInfo
    )
    assert keys.public_key_to_spki_pem(ident.public_key).encode() == spki_pem
    peer = ser.load_pem_private_key(keys.identity_to_pkcs8_pem(ident).encode(), None)
    peer_public = ser.load_der_public_key(keys.public_key_to_spki_der(ident.public_key))
    assert peer.private_bytes_raw() == ident.seed
    ss, capsule = peer_public.encapsulate()
    assert korvix.decapsulate(capsule, ident.secret_key, level) == ss
    capsule, ss = korvix.encapsulate(ident.public_key, level)
    assert peer.decapsulate(capsule) == ss


def spki_512(alg: bytes = ALG[512], bits: bytes | None = None) -> bytes:
    pk = keys.identity_from_seed(seed_of(9), L512).public_key
    body = alg + (b"\x03\x82\x03\x21\x00" + pk if bits is None else bits)
    return b"\x30\x82" + len(body).to_bytes(2, "big") + body


def pkcs8_768(
    version: bytes = b"\x02\x01\x00", alg: bytes = ALG[768], key: bytes | None = None
) -> bytes:
    body = version + alg + (b"\x04\x42\x80\x40" + seed_of(9) if key is None else key)
    return b"\x30" + bytes([len(body)]) + body


_SPKI, _P8, _PK512 = spki_512(), pkcs8_768(), spki_512()[-800:]
_EXPANDED = keys.identity_to_pkcs8_der(keys.identity_from_seed(seed_of(9), L512), "expanded")
_BOTH = keys.identity_to_pkcs8_der(keys.identity_from_seed(seed_of(9), L512), "both")


def _flip(data: bytes, offset: int) -> bytes:
    return data[:offset] + bytes([data[offset] ^ 1]) + data[offset + 1 :]


@pytest.mark.parametrize(
    "reader, der",
    [
        ("spki", _SPKI + b"\x00"),  # trailing byte
        ("spki", _SPKI[:-1]),  # truncated
        ("spki", spki_512(alg=ALG[512][:-1] + b"\x04")),  # an ML-KEM arc that does not exist
        ("spki", spki_512(alg=bytes.fromhex("300506032b6570"))),  # Ed25519
        ("spki", spki_512(alg=b"\x30\x0d" + ALG[512][2:] + b"\x05\x00")),  # parameters NULL
        ("spki", spki_512(alg=b"\x30\x81\x0b" + ALG[512][2:])),  # long form where short suffices
        ("spki", spki_512(bits=b"\x03\x83\x00\x03\x21\x00" + _PK512)),  # length with a leading zero
        ("spki", spki_512(bits=b"\x03\x82\x03\x21\x01" + _PK512)),  # unused bits
        ("spki", spki_512(bits=b"\x03\x82\x03\x20\x00" + _PK512[:-1])),  # key one byte short
        ("spki", b"\x30\x80" + _SPKI[4:] + b"\x00\x00"),  # indefinite length (BER, not DER)
        ("spki", _P8),  # a private key is not a public key
        ("pkcs8", _P8 + b"\x00"),
        ("pkcs8", pkcs8_768(version=b"\x02\x01\x01")),  # v2 without its public key
        ("pkcs8", pkcs8_768(version=b"\x02\x02\x00\x00")),  # INTEGER 0 not minimal
        ("pkcs8", pkcs8_768(alg=ALG[512][:-1] + b"\x00")),
        ("pkcs8", pkcs8_768(key=b"\x04\x42\x81\x40" + seed_of(9))),  # [1] instead of [0]
        ("pkcs8", pkcs8_768(key=b"\x04\x41\x80\x3f" + seed_of(9)[:63])),  # 63-byte seed
        ("pkcs8", pkcs8_768(key=b"\x04\x43\x80\x81\x40" + seed_of(9))),  # seed length in long form
        ("pkcs8", pkcs8_768(key=b"\x04\x43\x80\x40" + seed_of(9) + b"\x00")),  # data after the seed
        ("pkcs8", _flip(_EXPANDED, len(_EXPANDED) - 64)),  # fails the FIPS 203 hash check
        ("pkcs8", _flip(_BOTH, len(_BOTH) - 1)),  # both: the expanded key is not the seed's
        ("pkcs8", _SPKI),
    ],
)
def test_strict_der_readers_refuse_malformed_input(reader, der):
    read = keys.public_key_from_spki if reader == "spki" else keys.identity_from_pkcs8
    with pytest.raises(KeyFormatError):
        read(der)


def _join_lines_1_and_2(lines: list[str]) -> list[str]:
    return [lines[0], lines[1] + lines[2], *lines[3:]]


@pytest.mark.parametrize(
    "pem",
    [
        keys.public_key_to_spki_pem(_SPKI[-800:]).replace("PUBLIC KEY", "PRIVATE KEY"),
        keys.public_key_to_spki_pem(_SPKI[-800:]).replace("-----END PUBLIC KEY-----\n", ""),
        "\n".join(_join_lines_1_and_2(keys.public_key_to_spki_pem(_SPKI[-800:]).split("\n"))),
        keys.public_key_to_spki_pem(_SPKI[-800:]).replace("\nM", "\n*", 1),  # not Base64
    ],
)
def test_pem_reader_refuses_malformed_text(pem):
    with pytest.raises(KeyFormatError):
        keys.public_key_from_spki(pem)


# --- identity files ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "level, with_seed, passphrase",
    [
        (L512, True, None),
        (L768, False, None),
        (L768, True, "correct horse"),
        (L1024, False, b"\xffbytes"),
    ],
    ids=str,
)
def test_identity_file_round_trip(level, with_seed, passphrase):
    ident = keys.identity_from_seed(seed_of(3), level)
    if not with_seed:
        ident = keys.identity_from_secret_key(ident.secret_key)
    cost = None if passphrase is None else CHEAP
    text = keys.dump_identity(ident, passphrase, cost=cost)
    assert keys.load_identity(text, passphrase) == ident
    assert keys.load_identity(text.replace("\n", "\r\n").encode(), passphrase) == ident
    info = keys.inspect_identity(text)
    assert (info.level, info.public_key, info.has_seed, info.cost) == (
        level,
        ident.public_key,
        with_seed,
        cost,
    )
    assert keys.identity_is_protected(text) == (passphrase is not None)
    if passphrase is not None:
        assert (ident.seed or ident.secret_key) not in base64.b64decode(
            "".join(text.splitlines()[7:-1])
        )
        assert keys.dump_identity(ident, passphrase, cost=cost) != text  # fresh salt every time
        with pytest.raises(PassphraseError):
            keys.load_identity(text)


def test_default_cost_is_memory_hard_and_works():
    assert keys.DEFAULT_COST.memory >= 256 << 20 and keys.DEFAULT_COST.n >= 1 << 18
    text = keys.dump_identity(keys.generate_identity(), "pass")  # hashlib takes its maxmem
    assert keys.inspect_identity(text).cost == keys.DEFAULT_COST


def test_text_passphrases_are_compared_in_nfc():
    ident = keys.identity_from_seed(seed_of(4))
    text = keys.dump_identity(ident, "caf\u00e9", cost=CHEAP)
    assert keys.load_identity(text, "cafe\u0301") == ident
    assert keys.load_identity(text, "caf\u00e9".encode()) == ident


@pytest.mark.parametrize("passphrase", ["", b"", "lone \udcff surrogate"])
def test_empty_or_unencodable_passphrase_is_refused(passphrase):
    with pytest.raises(PassphraseError):
        keys.dump_identity(keys.generate_identity(), passphrase, cost=CHEAP)


@pytest.mark.parametrize("wrong", ["correct horsf", "Correct horse", b"", "correct horse "])
def test_wrong_passphrase(wrong):
    text = keys.dump_identity(keys.identity_from_seed(seed_of(6)), "correct horse", cost=CHEAP)
    with pytest.raises(PassphraseError):
        keys.load_identity(text, wrong)


def _edit_line(text: str, start: str, new: str) -> str:
    lines = text.split("\n")
    (i,) = [i for i, line in enumerate(lines) if line.startswith(start)]
    lines[i] = new
    return "\n".join(lines)


def _flip_body(text: str, offset: int) -> str:
    """Flip one bit of the decoded body at offset (negative: from the end), re-encoded."""
    lines = text.rstrip("\n").split("\n")
    blank = lines.index("")
    body = bytearray(base64.b64decode("".join(lines[blank + 1 : -1])))
    body[offset] ^= 0x10
    encoded = base64.b64encode(bytes(body)).decode()
    chunks = [encoded[i : i + 64] for i in range(0, len(encoded), 64)]
    return "\n".join(lines[: blank + 1] + chunks + lines[-1:]) + "\n"


_PK, _CT = PK_SIZE[768], CT_SIZE[768]


@pytest.mark.parametrize(
    "edit, error",
    [
        (lambda t: _edit_line(t, "Version:", "Version: 2"), KeyFileError),
        (lambda t: _edit_line(t, "Level:", "Level: ML-KEM-1024"), KeyFileError),
        (lambda t: _edit_line(t, "Secret:", "Secret: expanded"), KeyFileError),
        (
            lambda t: _edit_line(t, "Protection:", "Protection: scrypt N=32 r=1 p=1"),
            PassphraseError,
        ),
        (
            lambda t: _edit_line(t, "Protection:", "Protection: scrypt N=16 r=2 p=1"),
            PassphraseError,
        ),
        (
            lambda t: _edit_line(t, "Protection:", "Protection: scrypt N=16 r=1 p=2"),
            PassphraseError,
        ),
        (lambda t: _edit_line(t, "Protection:", "Protection: scrypt N=016 r=1 p=1"), KeyFileError),
        (lambda t: _edit_line(t, "Protection:", "Protection: scrypt N=24 r=1 p=1"), KeyFileError),
        (lambda t: _edit_line(t, "Protection:", "Protection: none"), KeyFileError),
        (lambda t: _edit_line(t, "Salt:", "Salt: AAAAAAAAAAAAAAAAAAAAAA=="), PassphraseError),
        (lambda t: _edit_line(t, "Salt:", "Salt: AAAAAAAAAAAAAAAAAAAA"), KeyFileError),
        (lambda t: _flip_body(t, 0), PassphraseError),  # public key
        (lambda t: _flip_body(t, _PK), PassphraseError),  # capsule
        (lambda t: _flip_body(t, _PK + _CT), PassphraseError),  # nonce
        (lambda t: _flip_body(t, _PK + _CT + 12), PassphraseError),  # tag
        (lambda t: _flip_body(t, -1), PassphraseError),  # sealed seed
        (lambda t: t.replace("-----END KORVIX IDENTITY-----\n", ""), KeyFileError),
        (
            lambda t: "\n".join(t.split("\n")[:-3] + t.split("\n")[-2:]),
            KeyFileError,
        ),  # a body line gone
        (lambda t: t.replace("\n\n", "\n"), KeyFileError),  # no blank line
        (lambda t: t.replace("\n\n", "\nComment: hi\n\n"), KeyFileError),
        (lambda t: t[:-200], KeyFileError),
    ],
)
def test_edited_or_truncated_protected_file(edit, error):
    text = keys.dump_identity(keys.identity_from_seed(seed_of(7)), "pw", cost=ScryptCost(16, 1, 1))
    edited = edit(text)
    assert edited != text
    with pytest.raises(error):
        keys.load_identity(edited, "pw")


@pytest.mark.parametrize("offset", [0, _PK, -33, -1], ids=["public-key", "d", "z", "checksum"])
def test_damaged_unprotected_file(offset):
    text = keys.dump_identity(keys.identity_from_seed(seed_of(8)))
    with pytest.raises(KeyFileError, match="damaged"):
        keys.load_identity(_flip_body(text, offset))
    with pytest.raises(KeyFileError):
        keys.load_identity(_edit_line(text, "Secret:", "Secret: expanded"))


@pytest.mark.parametrize("form", ["pem", "raw"])
def test_v1_wrapped_key_loads_with_its_password(form):
    kp = korvix.generate_keypair(L1024)
    if form == "pem":
        blob = kp.export_secret_key_pem(b"old password")
        damaged = blob.replace("\n", "\n!", 1)  # not Base64
    else:
        blob = kp.export_secret_key_raw(b"old password")
        damaged = blob[:5] + b"\x07" + blob[6:]  # unknown level id
    assert keys.identity_is_protected(blob)
    ident = keys.load_identity(blob, "old password")
    assert (ident.level, ident.public_key, ident.secret_key, ident.seed) == (
        L1024,
        kp.public_key,
        kp.secret_key,
        None,
    )
    for wrong in (None, "old passwore"):
        with pytest.raises(PassphraseError):
            keys.load_identity(blob, wrong)
    unprotected = kp.export_secret_key_pem(b"") if form == "pem" else kp.export_secret_key_raw(b"")
    with pytest.raises(PassphraseError, match="empty password"):
        keys.load_identity(unprotected, "")
    with pytest.raises(KeyFileError) as refused:
        keys.load_identity(damaged, "old password")
    assert not isinstance(refused.value, PassphraseError)


def test_change_passphrase_upgrades_a_v1_pem_file(tmp_path):
    kp = korvix.generate_keypair()
    path = tmp_path / "old.pem"
    path.write_text(kp.export_secret_key_pem(b""))  # the v1 blob even took an empty password
    keys.change_passphrase(path, "", "now a real one", cost=CHEAP)
    assert keys.inspect_identity(path.read_text()).cost == CHEAP and file_mode(path) == 0o600
    assert keys.read_identity(path, "now a real one").secret_key == kp.secret_key


def test_load_identity_reads_pkcs8_and_refuses_other_text():
    ident = keys.generate_identity()
    assert keys.load_identity(keys.identity_to_pkcs8_pem(ident)) == ident
    assert not keys.identity_is_protected(keys.identity_to_pkcs8_pem(ident))
    for other in (keys.public_key_to_spki_pem(ident.public_key), "", "hello", b"\xff\xfe"):
        with pytest.raises(KeyFileError):
            keys.load_identity(other)


def test_write_creates_0600_and_never_overwrites_unless_asked(tmp_path, monkeypatch):
    path = tmp_path / "id.txt"
    first, second = keys.generate_identity(), keys.generate_identity(L512)
    old_umask = os.umask(0o022)
    try:
        keys.write_identity(path, first, "pw", cost=CHEAP)
    finally:
        os.umask(old_umask)
    assert file_mode(path) == 0o600
    before = path.read_bytes()
    with pytest.raises(FileExistsError):
        keys.write_identity(path, second)
    with monkeypatch.context() as m:  # a file that appears after the early check: O_EXCL
        m.setattr(os.path, "lexists", lambda _: False)
        with pytest.raises(FileExistsError):
            keys.write_identity(path, second)
    assert path.read_bytes() == before
    keys.write_identity(path, second, overwrite=True)
    assert keys.read_identity(path) == second and file_mode(path) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["id.txt"]  # no temporary left behind


def test_oversized_file_is_refused_unread(tmp_path):
    path = tmp_path / "big.txt"
    path.write_bytes(keys.dump_identity(keys.generate_identity()).encode() + b" " * (1 << 16))
    with pytest.raises(KeyFileError, match="too large"):
        keys.read_identity(path)


def test_change_passphrase(tmp_path):
    path = tmp_path / "id.txt"
    ident = keys.generate_identity()
    keys.write_identity(path, ident, "old", cost=CHEAP)
    before = path.read_bytes()
    for old, new in [("wrong", "new"), ("old", ""), ("old", b"")]:
        with pytest.raises(PassphraseError):
            keys.change_passphrase(path, old, new, cost=CHEAP)
        assert path.read_bytes() == before
    raised = ScryptCost(n=1 << 5, r=2, p=1)
    keys.change_passphrase(path, "old", "new", cost=raised)
    assert keys.read_identity(path, "new") == ident and file_mode(path) == 0o600
    assert keys.inspect_identity(path.read_bytes()).cost == raised
    with pytest.raises(PassphraseError):
        keys.read_identity(path, "old")
    keys.change_passphrase(path, "new", None)
    assert not keys.identity_is_protected(path.read_text()) and keys.read_identity(path) == ident


@pytest.mark.parametrize(
    "n, r, p",
    [
        (0, 8, 1),
        (3, 8, 1),
        (1 << 16, 0, 1),
        (1 << 16, 8, 0),
        (1 << 16, 8, 17),
        (1 << 21, 8, 1),  # a 2 GiB table
        (1 << 16, 1, 1),  # RFC 7914: n < 2^(16 r)
    ],
)
def test_scrypt_cost_is_checked(n, r, p):
    with pytest.raises(ValueError):
        ScryptCost(n, r, p)


@pytest.mark.parametrize(
    "n, r, p",
    [(1 << 20, 8, 1), (1 << 16, 8, 1), (1 << 16, 8, 16), (1 << 15, 1 << 5, 8), (2, 1, 1)],
    ids=["largest table", "earlier default", "most work", "bounds together", "least"],
)
def test_costs_within_the_bounds_are_accepted(n, r, p):
    cost = ScryptCost(n, r, p)
    assert cost.memory <= (1 << 30) + (1 << 20) and cost.work <= 1 << 23


@pytest.mark.parametrize(
    "protection, reason",
    [
        ("N=16 r=493206 p=16", "memory"),  # the p blocks alone need 1 GiB (audit: 3.1 GB, 154 s)
        ("N=1048576 r=8 p=16", "work"),  # 1 GiB, sixteen times over (audit: 129 s)
        ("N=1048576 r=8 p=2", "work"),
        ("N=2 r=4194304 p=16", "memory"),  # hashlib's maxmem would pass INT_MAX: ValueError
        ("N=4194304 r=8 p=1", "memory"),
        ("N=1073741824 r=1 p=1", "below 2\\^16"),
        ("N=65536 r=1 p=1", "below 2\\^16"),  # within both bounds, refused by OpenSSL
    ],
)
def test_crafted_costs_are_refused_before_any_scrypt_work(monkeypatch, protection, reason):
    text = keys.dump_identity(keys.generate_identity(), "pw", cost=CHEAP)
    crafted = _edit_line(text, "Protection:", f"Protection: scrypt {protection}")

    def no_scrypt(*args, **kwargs):
        raise AssertionError("scrypt ran")

    monkeypatch.setattr(hashlib, "scrypt", no_scrypt)
    for read in (keys.inspect_identity, lambda t: keys.load_identity(t, "pw")):
        with pytest.raises(KeyFileError, match=reason):
            read(crafted)


@pytest.mark.parametrize("call", ["dump", "load"])
def test_scrypt_refusing_its_parameters_is_a_key_file_error(monkeypatch, call):
    """hashlib.scrypt raises ValueError when OpenSSL refuses or cannot allocate its memory."""
    text = keys.dump_identity(keys.generate_identity(), "pw", cost=CHEAP)

    def refusing(*args, **kwargs):
        raise ValueError("Invalid parameter combination for n, r, p, maxmem.")

    monkeypatch.setattr(hashlib, "scrypt", refusing)
    with pytest.raises(KeyFileError, match="scrypt N=16 r=1 p=1 failed"):
        if call == "dump":
            keys.dump_identity(keys.generate_identity(), "pw", cost=CHEAP)
        else:
            keys.load_identity(text, "pw")


def _symlinked_identity(tmp_path, passphrase, cost):
    """An identity file in real/ and a relative symbolic link to it in links/."""
    (tmp_path / "real").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "real" / "id.txt"
    ident = keys.generate_identity()
    keys.write_identity(target, ident, passphrase, cost=cost)
    link = tmp_path / "links" / "id.txt"
    link.symlink_to(os.path.join("..", "real", "id.txt"))
    return ident, target, link


def test_rotation_through_a_symlink_replaces_the_file_it_names(tmp_path):
    ident, target, link = _symlinked_identity(tmp_path, "leaked", CHEAP)
    keys.change_passphrase(link, "leaked", "fresh", cost=CHEAP)
    assert link.is_symlink() and os.readlink(link) == os.path.join("..", "real", "id.txt")
    assert keys.read_identity(target, "fresh") == ident and file_mode(target) == 0o600
    with pytest.raises(PassphraseError):
        keys.read_identity(target, "leaked")
    other = keys.generate_identity(L512)
    keys.write_identity(link, other, overwrite=True)
    assert link.is_symlink() and keys.read_identity(target) == other
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["id.txt", "id.txt", "links", "real"]
    (tmp_path / "loop").symlink_to("loop")
    with pytest.raises(OSError, match="symbolic links"):
        keys.write_identity(tmp_path / "loop", other, overwrite=True)
    assert (tmp_path / "loop").is_symlink()


@pytest.mark.parametrize(
    "stored, explicit, kept",
    [
        (ScryptCost(1 << 6, 2, 1), None, ScryptCost(1 << 6, 2, 1)),  # stronger: kept
        (ScryptCost(1 << 4, 1, 1), None, ScryptCost(1 << 5, 1, 1)),  # weaker: the default
        (ScryptCost(1 << 4, 1, 4), None, ScryptCost(1 << 5, 1, 1)),  # more work, less memory
        (ScryptCost(1 << 6, 2, 1), ScryptCost(1 << 4, 1, 1), ScryptCost(1 << 4, 1, 1)),
    ],
    ids=["stronger", "weaker", "mixed", "explicit"],
)
def test_rotation_keeps_the_stronger_of_the_files_cost_and_the_default(
    tmp_path, monkeypatch, stored, explicit, kept
):
    monkeypatch.setattr(keys, "DEFAULT_COST", ScryptCost(1 << 5, 1, 1))
    path = tmp_path / "id.txt"
    keys.write_identity(path, keys.generate_identity(), "old", cost=stored)
    keys.change_passphrase(path, "old", "new", cost=explicit)
    assert keys.inspect_identity(path.read_bytes()).cost == kept


def test_documented_format_read_by_an_independent_reader():
    """Open a protected identity file as docs/keys.md describes it, with hashlib's scrypt and
    the cryptography package's ML-KEM and AES-GCM only."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    ident = keys.identity_from_seed(seed_of(10))
    text = keys.dump_identity(ident, "caf\u00e9", cost=ScryptCost(1 << 5, 2, 1))
    lines = text.split("\n")
    assert lines[4] == "Protection: scrypt N=32 r=2 p=1" and lines[6] == ""
    header = "".join(line + "\n" for line in lines[:6])
    body = base64.b64decode("".join(lines[7:-2]))
    ek, capsule, nonce, tag, sealed = (
        body[:1184],
        body[1184:2272],
        body[2272:2284],
        body[2284:2300],
        body[2300:],
    )
    w = hashlib.scrypt(
        "caf\u00e9".encode(),
        salt=b"korvix identity v1 scrypt\n" + header.encode() + ek,
        n=32,
        r=2,
        p=1,
        dklen=64,
    )
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(w).decapsulate(capsule)
    assert ek == ident.public_key and AESGCM(key).decrypt(nonce, sealed + tag, None) == ident.seed

    plain = keys.dump_identity(ident).split("\n")
    body = base64.b64decode("".join(plain[6:-2]))
    header = "".join(line + "\n" for line in plain[:5])
    assert (
        body
        == ek
        + ident.seed
        + hashlib.sha3_256(
            b"korvix identity v1 checksum\n" + header.encode() + ek + ident.seed
        ).digest()
    )
