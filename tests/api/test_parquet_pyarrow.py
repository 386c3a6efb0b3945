"""korvix.parquet through pyarrow's Parquet modular encryption: writers hold only recipients,
readers identity files; the refusals reach the caller as korvix's own exceptions; master keys
rotate through CryptoFactory.rotate_master_keys (external key material)."""

import pytest

from helpers import age_identity_file
from korvix import age, parquet

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pe = pytest.importorskip("pyarrow.parquet.encryption")

TABLE = pa.table({"secret": [1, 2, 3], "public": ["a", "b", "c"]})


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Two master keys, "footer" and "col": the writer's conf, the reader's, and a third
    identity that is neither."""
    folder = tmp_path_factory.mktemp("keys")
    footer, col, other = (age.HybridIdentity.generate() for _ in range(3))
    files = {name: str(age_identity_file(folder / f"{name}.txt", i))
             for name, i in (("footer", footer), ("col", col), ("other", other))}
    return {
        "writer": {"footer": str(footer.recipient), "col": str(col.recipient)},
        "reader": {"footer": files["footer"], "col": files["col"]},
        "files": files,
        "secrets": [i.to_string().encode() for i in (footer, col)],
    }


def write(path, conf, double_wrapping=True, internal=True):
    factory = pe.CryptoFactory(parquet.KmsClient)
    config = pe.EncryptionConfiguration(footer_key="footer", column_keys={"col": ["secret"]},
                                        double_wrapping=double_wrapping,
                                        internal_key_material=internal)
    props = factory.file_encryption_properties(pe.KmsConnectionConfig(custom_kms_conf=conf),
                                               config, None if internal else str(path))
    pq.write_table(TABLE, path, encryption_properties=props)


def read(path, conf, columns=None, internal=True):
    factory = pe.CryptoFactory(parquet.KmsClient)  # a new one: no keys cached from before
    props = factory.file_decryption_properties(pe.KmsConnectionConfig(custom_kms_conf=conf),
                                               pe.DecryptionConfiguration(),
                                               None if internal else str(path))
    return pq.read_table(path, columns=columns, decryption_properties=props)


@pytest.mark.parametrize("double_wrapping", [True, False])
def test_a_writer_with_recipients_only_writes_what_the_reader_reads(tmp_path, keys, double_wrapping):
    path = tmp_path / "t.parquet"
    write(path, keys["writer"], double_wrapping)
    assert read(path, keys["reader"]).equals(TABLE)
    data = path.read_bytes()
    # the footer's key material is in plaintext, the columns' inside the encrypted footer
    assert b'"masterKeyID":"footer"' in data and parquet.PREFIX.encode() in data
    assert not any(secret in data for secret in keys["secrets"])


def _swap(conf):
    return {"footer": conf["col"], "col": conf["footer"]}


@pytest.mark.parametrize(("reader", "error", "message"), [
    # the writer's conf: recipients, no identity
    (lambda k: k["writer"], parquet.NoIdentityError, "'footer' is a recipient only"),
    # the footer's identity only: the public column reads, the encrypted one does not
    (lambda k: {"footer": k["reader"]["footer"]}, parquet.UnknownKeyIdError, "'col'"),
    (lambda k: {**k["reader"], "col": k["files"]["other"]}, parquet.UnwrapError,
     "'col': the wrapped key does not open"),
    # both identities, each under the other's id
    (lambda k: _swap(k["reader"]), parquet.UnwrapError, "'footer'"),
    (lambda k: {"footer": k["reader"]["footer"], "col": "/nonexistent/col.txt"},
     parquet.IdentityFileError, "'col': identity file /nonexistent/col.txt cannot be read"),
])
def test_a_reader_without_the_right_identity_fails_clearly(tmp_path, keys, reader, error, message):
    path = tmp_path / "t.parquet"
    write(path, keys["writer"])
    with pytest.raises(error, match=message):
        read(path, reader(keys))


def test_the_footer_identity_alone_reads_the_columns_it_covers(tmp_path, keys):
    path = tmp_path / "t.parquet"
    write(path, keys["writer"])
    assert read(path, {"footer": keys["reader"]["footer"]}, ["public"]).equals(TABLE.select(["public"]))


@pytest.mark.parametrize("double_wrapping", [True, False])
def test_rotation_rewraps_the_external_key_material(tmp_path, keys, double_wrapping):
    """The new identity goes first in the file (it wraps), the old one after it (it unwraps);
    after the rotation the old identity can go."""
    old = age.HybridIdentity.generate()
    new = age.HybridIdentity.generate()
    key_file = age_identity_file(tmp_path / "footer.txt", old)
    conf = {"footer": str(key_file), "col": keys["reader"]["col"]}
    path = tmp_path / "t.parquet"
    write(path, conf, double_wrapping, internal=False)
    material = tmp_path / f"_KEY_MATERIAL_FOR_{path.name}.json"
    before = material.read_text()

    age_identity_file(key_file, new, old)
    factory = pe.CryptoFactory(parquet.KmsClient)
    factory.rotate_master_keys(pe.KmsConnectionConfig(custom_kms_conf=conf), str(path),
                               double_wrapping=double_wrapping)
    assert material.read_text() != before
    age_identity_file(key_file, new)
    assert read(path, conf, internal=False).equals(TABLE)
    age_identity_file(key_file, old)
    with pytest.raises(parquet.UnwrapError, match="'footer'"):
        read(path, conf, internal=False)
