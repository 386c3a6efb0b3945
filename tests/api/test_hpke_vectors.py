"""Known answers for X-Wing (draft-connolly-cfrg-xwing-kem), HPKE (RFC 9180) and post-quantum
HPKE (draft-ietf-hpke-pq): tests/vectors/xwing.json, hpke_rfc9180.json and hpke_pq.json (every
vector whose KEM, KDF and AEAD korvix has). Each vector is checked end to end: DeriveKeyPair,
the sender's context from the vector's ephemeral input (enc and every ciphertext), the
recipient's context from enc (every plaintext), and every export on both sides."""

import json
import pathlib

import pytest

import _korvix_testing as t
from helpers import forced_backend
from korvix import hpke, xwing

VECTORS = pathlib.Path(__file__).parents[1] / "vectors"
SUPPORTED = ({k.value for k in hpke.KEM}, {k.value for k in hpke.KDF}, {a.value for a in hpke.AEAD})


def load(name, key):
    return json.loads((VECTORS / name).read_text())[key]


def supported(v):
    return all(v[f] in s for f, s in zip(("kem_id", "kdf_id", "aead_id"), SUPPORTED))


def vector_id(v):
    return f"mode{v['mode']}-kem{v['kem_id']:#06x}-kdf{v['kdf_id']:#06x}-aead{v['aead_id']:#06x}"


HPKE_VECTORS = [v for v in load("hpke_rfc9180.json", "vectors") + load("hpke_pq.json", "vectors")
                if supported(v)]


def test_every_supported_combination_of_the_files_is_kept():
    # The four RFC 9180 modes with each AEAD, and the four post-quantum suites we implement:
    # ML-KEM-512 and -768 with HKDF, X-Wing with HKDF-SHA256 and with SHAKE256.
    pq = {(v["kem_id"], v["kdf_id"]) for v in HPKE_VECTORS if v["kem_id"] != 0x20}
    assert pq == {(0x40, 1), (0x41, 1), (0x647A, 1), (0x647A, 0x11)}
    assert {(v["mode"], v["aead_id"]) for v in HPKE_VECTORS if v["kem_id"] == 0x20} == {
        (m, a) for m in range(4) for a in (1, 2, 3, 0xFFFF)}


@pytest.mark.parametrize("b", t.backends("x25519"))  # the X25519 ladder under X-Wing
@pytest.mark.parametrize("case", load("xwing.json", "cases"), ids=lambda c: c["seed"][:8])
def test_xwing_vectors(case, b):
    h = bytes.fromhex
    with forced_backend("x25519", b):
        assert xwing.public_key_from_secret_key(h(case["seed"])) == h(case["pk"])
        assert xwing.encapsulate_deterministic(h(case["pk"]), h(case["eseed"])) == (h(case["ct"]), h(case["ss"]))
        assert xwing.decapsulate(h(case["ct"]), h(case["seed"])) == h(case["ss"])


@pytest.mark.parametrize("v", HPKE_VECTORS, ids=vector_id)
def test_hpke_vectors(v):
    h = bytes.fromhex
    suite = hpke.Suite(hpke.KEM(v["kem_id"]), hpke.KDF(v["kdf_id"]), hpke.AEAD(v["aead_id"]))
    assert suite.derive_key_pair(h(v["ikmR"])) == (h(v["skRm"]), h(v["pkRm"]))
    auth = v["mode"] in (2, 3)
    if auth:
        assert suite.derive_key_pair(h(v["ikmS"])) == (h(v["skSm"]), h(v["pkSm"]))
    psk = {"psk": h(v["psk"]), "psk_id": h(v["psk_id"])} if v["mode"] in (1, 3) else {}
    info = h(v["info"])
    enc, sender = suite._setup_sender_for_testing(
        h(v["pkRm"]), h(v["ikmE"]), info, **psk, sender_private_key=h(v["skSm"]) if auth else None)
    assert enc == h(v["enc"])
    recipient = suite.setup_recipient(enc, h(v["skRm"]), info, **psk,
                                      sender_public_key=h(v["pkSm"]) if auth else None)
    seq = 0
    for e in v.get("encryptions", []):
        target = e.get("seq", seq)
        if target != seq:  # the RFC file keeps sequence numbers 0, 1, 2 and 256
            sender._set_sequence_for_testing(target)
            recipient._set_sequence_for_testing(target)
        assert sender.seal(h(e["pt"]), h(e["aad"])) == h(e["ct"])
        assert recipient.open(h(e["ct"]), h(e["aad"])) == h(e["pt"])
        seq = target + 1
    for x in v["exports"]:
        expected = h(x["exported_value"])
        assert sender.export(h(x["exporter_context"]), x["L"]) == expected
        assert recipient.export(h(x["exporter_context"]), x["L"]) == expected


KEM_ONLY = [v for v in load("hpke_pq.json", "vectors")
            if v["kem_id"] in SUPPORTED[0] and not supported(v)]


@pytest.mark.parametrize("v", KEM_ONLY, ids=vector_id)
def test_derive_key_pair_of_vectors_with_another_kdf(v):
    # DeriveKeyPair does not depend on the suite's KDF: ML-KEM-1024's vectors (HKDF-SHA384,
    # TurboSHAKE256) and the X25519 one (TurboSHAKE128) still check it.
    kem = hpke.KEM(v["kem_id"])
    suite = hpke.Suite(kem, hpke.KDF.HKDF_SHA256, hpke.AEAD.AES_128_GCM)
    assert suite.derive_key_pair(bytes.fromhex(v["ikmR"])) == (bytes.fromhex(v["skRm"]), bytes.fromhex(v["pkRm"]))
