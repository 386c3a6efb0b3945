"""korvix.parquet with Dask: a cluster of worker processes reads a dataset of encrypted files,
each worker reading the identity file itself from the pickled client it is sent."""

import os

import pytest

from helpers import age_identity_file
from korvix import age, parquet

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pe = pytest.importorskip("pyarrow.parquet.encryption")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")


@pytest.mark.slow
def test_worker_processes_read_an_encrypted_dataset(tmp_path):
    identity = age.HybridIdentity.generate()
    key_file = age_identity_file(tmp_path / "reader.txt", identity)
    writer = pe.CryptoFactory(parquet.KmsClient)
    props = writer.file_encryption_properties(
        pe.KmsConnectionConfig(custom_kms_conf={"k": str(identity.recipient)}),
        pe.EncryptionConfiguration(footer_key="k", uniform_encryption=True))
    paths = []
    for part in range(4):
        path = str(tmp_path / f"part-{part}.parquet")
        pq.write_table(pa.table({"part": [part] * 100, "n": list(range(100))}), path,
                       encryption_properties=props)
        paths.append(path)
    client = parquet.KmsClient({"k": str(key_file)})  # never used here: only pickled

    def read_part(path):
        factory = pe.CryptoFactory(lambda _config: client)
        decryption = factory.file_decryption_properties(pe.KmsConnectionConfig(),
                                                        pe.DecryptionConfiguration())
        table = pq.read_table(path, decryption_properties=decryption)
        return table.append_column("pid", pa.array([os.getpid()] * len(table))).to_pandas()

    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        # meta given: nothing is read in this process, not even to learn the columns
        meta = {"part": "int64", "n": "int64", "pid": "int64"}
        frame = dd.from_map(read_part, paths, meta=meta).compute()
    assert sorted(frame.groupby("part")["n"].sum().items()) == [(p, 4950) for p in range(4)]
    assert os.getpid() not in set(frame["pid"])
    assert client._identities == {}  # the workers read the identity file; this process never did
