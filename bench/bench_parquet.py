"""korvix.parquet: what a master key costs per wrap and unwrap, and what encryption costs a
pyarrow read of a large dataset. Times in microseconds per call or milliseconds per read,
ratio = first / second (below 1 is faster).

* wrap_key / unwrap_key with an age1pq1 (MLKEM768-X25519) key against a classical X25519 one,
  for a 16-byte data key. Unwrapping includes the strict parse; the identity is loaded once.
* pyarrow read_table of a dataset of --size MiB (random int64 and float64 columns, so nothing
  compresses away) in --files files: encrypted (footer and every column, AES-GCM, keys wrapped
  with korvix.parquet) against the same data in plaintext. "cold" makes a new CryptoFactory per
  read, so every file's keys are unwrapped again; "warm" reuses one, as a long-lived reader
  does (pyarrow caches the unwrapped key encryption keys).

    PYTHONPATH=build/<dir>:python python3 bench/bench_parquet.py [--size 256] [--files 8]
        [--no-double-wrapping]
"""

import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import pyarrow as pa  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402
import pyarrow.parquet.encryption as pe  # noqa: E402
from _timing import best_in_turns, per_call_us, row  # noqa: E402

from korvix import age, parquet  # noqa: E402

ROWS_PER_MIB = (1 << 20) // 16  # two 8-byte columns


def identity_file(folder, identity):
    path = pathlib.Path(folder) / f"{identity.recipient!s:.16}.key"
    path.write_text(identity.to_string() + "\n")
    path.chmod(0o600)
    return str(path)


def wrap_rows(folder):
    pq_id, x_id = age.HybridIdentity.generate(), age.X25519Identity.generate()
    client = parquet.KmsClient({"pq": identity_file(folder, pq_id), "x": identity_file(folder, x_id),
                                parquet.ALLOW_CLASSICAL: "true"})
    key = os.urandom(16)
    wrapped = {kid: client.wrap_key(key, kid) for kid in ("pq", "x")}
    assert all(client.unwrap_key(w, kid) == key for kid, w in wrapped.items())
    yield row("wrap_key 16 B: X-Wing vs X25519", per_call_us(lambda: client.wrap_key(key, "pq")),
              per_call_us(lambda: client.wrap_key(key, "x")))
    yield row("unwrap_key 16 B: X-Wing vs X25519",
              per_call_us(lambda: client.unwrap_key(wrapped["pq"], "pq")),
              per_call_us(lambda: client.unwrap_key(wrapped["x"], "x")))


def write_dataset(folder, name, size_mib, files, encryption):
    rows = size_mib * ROWS_PER_MIB // files
    paths = []
    for i in range(files):
        table = pa.table({name: pa.Array.from_buffers(kind, rows, [None, pa.py_buffer(os.urandom(rows * 8))])
                          for name, kind in (("a", pa.int64()), ("b", pa.float64()))})
        path = os.path.join(folder, f"{name}-{i}.parquet")
        pq.write_table(table, path, compression="none", encryption_properties=encryption)
        paths.append(path)
    return paths


def read_rows(folder, size_mib, files, double_wrapping):
    me = age.HybridIdentity.generate()
    writer = {"footer": str(me.recipient)}
    reader = {"footer": identity_file(folder, me)}
    encryption = pe.CryptoFactory(parquet.KmsClient).file_encryption_properties(
        pe.KmsConnectionConfig(custom_kms_conf=writer),
        pe.EncryptionConfiguration(footer_key="footer", uniform_encryption=True,
                                   double_wrapping=double_wrapping))
    plain = write_dataset(folder, "plain", size_mib, files, None)
    secret = write_dataset(folder, "secret", size_mib, files, encryption)

    def decryption(factory):
        return factory.file_decryption_properties(pe.KmsConnectionConfig(custom_kms_conf=reader),
                                                  pe.DecryptionConfiguration())

    warm = decryption(pe.CryptoFactory(parquet.KmsClient))

    def read_plain():
        for path in plain:
            pq.read_table(path)

    def read_cold():
        props = decryption(pe.CryptoFactory(parquet.KmsClient))
        for path in secret:
            pq.read_table(path, decryption_properties=props)

    def read_warm():
        for path in secret:
            pq.read_table(path, decryption_properties=warm)

    plain_ms, cold_ms, warm_ms = (t * 1e3 for t in best_in_turns(read_plain, read_cold, read_warm))
    label = f"read {size_mib} MiB in {files} files"
    yield row(f"{label}, cold (ms) vs plaintext", cold_ms, plain_ms)
    yield row(f"{label}, warm (ms) vs plaintext", warm_ms, plain_ms)
    print(f"   plaintext: {size_mib / plain_ms * 1e3:.0f} MiB/s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=256, help="dataset size in MiB (default 256)")
    parser.add_argument("--files", type=int, default=8, help="files in the dataset (default 8)")
    parser.add_argument("--no-double-wrapping", dest="double_wrapping", action="store_false",
                        help="wrap each data key with the master key itself")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'operation':<44} {'first':>10} {'second':>10} {'ratio':>8}")
        print("-- one master key operation (us per call)")
        for line in wrap_rows(folder):
            print(line)
        print(f"-- pyarrow read_table (ms), double wrapping {'on' if args.double_wrapping else 'off'}")
        for line in read_rows(folder, args.size, args.files, args.double_wrapping):
            print(line)


if __name__ == "__main__":
    main()
