"""korvix.parquet through Polars' Parquet encryption (polars.io.parquet.encryption): write,
read and scan; files shared with pyarrow both ways; a refusal keeps our message."""

import pytest

from helpers import age_identity_file
from korvix import age, parquet

pl = pytest.importorskip("polars")
ple = pytest.importorskip("polars.io.parquet.encryption")

FRAME = pl.DataFrame({"secret": [1, 2, 3], "public": ["a", "b", "c"]})


@pytest.fixture(scope="module")
def confs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    footer, col = age.HybridIdentity.generate(), age.HybridIdentity.generate()
    return {
        "writer": {"footer": str(footer.recipient), "col": str(col.recipient)},
        "reader": {"footer": str(age_identity_file(folder / "f.txt", footer)),
                   "col": str(age_identity_file(folder / "c.txt", col))},
    }


def encryption(conf, double_wrapping=True):
    return ple.ParquetEncryptionConfig(
        ple.CryptoFactory(parquet.KmsClient), ple.KmsConnectionConfig(custom_kms_conf=conf),
        ple.EncryptionConfiguration("footer", column_keys={"col": ["secret"]},
                                    double_wrapping=double_wrapping))


def decryption(conf):
    return ple.ParquetDecryptionConfig(
        ple.CryptoFactory(parquet.KmsClient), ple.KmsConnectionConfig(custom_kms_conf=conf),
        ple.DecryptionConfiguration())


@pytest.mark.parametrize("double_wrapping", [True, False])
def test_polars_writes_reads_and_scans(tmp_path, confs, double_wrapping):
    path = tmp_path / "t.parquet"
    FRAME.write_parquet(path, encryption=encryption(confs["writer"], double_wrapping))
    assert pl.read_parquet(path, decryption=decryption(confs["reader"])).equals(FRAME)
    lazy = pl.scan_parquet(path, decryption=decryption(confs["reader"]))
    assert lazy.filter(pl.col("secret") > 1).select("public").collect()["public"].to_list() == ["b", "c"]


def test_polars_and_pyarrow_read_each_others_files(tmp_path, confs):
    pq = pytest.importorskip("pyarrow.parquet")
    pe = pytest.importorskip("pyarrow.parquet.encryption")
    factory = pe.CryptoFactory(parquet.KmsClient)

    def config(role):
        return pe.KmsConnectionConfig(custom_kms_conf=confs[role])

    FRAME.write_parquet(tmp_path / "polars.parquet", encryption=encryption(confs["writer"]))
    props = factory.file_decryption_properties(config("reader"), pe.DecryptionConfiguration())
    assert pl.from_arrow(pq.read_table(tmp_path / "polars.parquet",
                                       decryption_properties=props)).equals(FRAME)
    props = factory.file_encryption_properties(
        config("writer"), pe.EncryptionConfiguration(footer_key="footer", column_keys={"col": ["secret"]}))
    pq.write_table(FRAME.to_arrow(), tmp_path / "arrow.parquet", encryption_properties=props)
    assert pl.read_parquet(tmp_path / "arrow.parquet", decryption=decryption(confs["reader"])).equals(FRAME)


def test_a_refusal_reaches_the_polars_caller_with_our_message(tmp_path, confs):
    path = tmp_path / "t.parquet"
    FRAME.write_parquet(path, encryption=encryption(confs["writer"]))
    # Polars reports a client's exception as a ComputeError that quotes it
    with pytest.raises(pl.exceptions.ComputeError, match="NoIdentityError.*'footer' is a recipient only"):
        pl.read_parquet(path, decryption=decryption(confs["writer"]))
