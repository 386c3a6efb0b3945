"""A tour of korvix: first the safe way to encrypt files, then the primitives underneath."""

import io
import os
import struct
import tempfile

import korvix
from korvix import SecurityLevel, files


def files_demo() -> None:
    """Encrypt a file to a public key and back: the path to use for real data."""
    kp = korvix.generate_keypair()  # ML-KEM-768; korvix.keys stores key pairs in identity files
    with tempfile.TemporaryDirectory() as folder:
        plain, sealed, restored = (os.path.join(folder, n) for n in ("data", "data.kvx", "copy"))
        with open(plain, "wb") as f:
            f.write(os.urandom(3 << 20))

        with open(plain, "rb") as src, open(sealed, "wb") as dst:
            files.encrypt_file(src, dst, kp.public_key)
        with open(sealed, "rb") as src, open(restored, "wb") as dst:
            files.decrypt_file(src, dst, kp.secret_key)

        with open(plain, "rb") as a, open(restored, "rb") as b:
            assert a.read() == b.read()
        print(f"files: {os.path.getsize(plain)} bytes -> {os.path.getsize(sealed)}-byte korvix"
              " file -> the same bytes back")

        # A cut file is refused, never mistaken for a shorter one.
        with open(sealed, "rb") as f:
            cut = f.read()[:-20]
        try:
            files.decrypt_bytes(cut, kp.secret_key)
        except files.TruncatedError as exc:
            print("files: a cut file is refused:", exc)

    # Incremental producers and consumers: a writer and a reader object.
    buffer = io.BytesIO()
    with files.open_encrypt(buffer, kp.public_key) as w:
        for i in range(3):
            w.write(b"record %d\n" % i)
    with files.open_decrypt(io.BytesIO(buffer.getvalue()), kp.secret_key) as r:
        print("files: read back", [line.decode().strip() for line in r])


def kem_demo() -> korvix.KeyPair:
    kp = korvix.generate_keypair(SecurityLevel.ML_KEM_768)
    print("generated", kp)
    capsule, shared_secret = korvix.encapsulate(kp.public_key, kp.level)
    assert korvix.decapsulate(capsule, kp.secret_key, kp.level) == shared_secret
    print(f"encapsulated a {len(shared_secret)}-byte secret in a {len(capsule)}-byte capsule;"
          " decapsulation agrees")
    return kp


def hybrid_demo(kp: korvix.KeyPair) -> None:
    message = b"attack at dawn"
    package = korvix.encrypt_hybrid(kp.public_key, message)
    assert korvix.decrypt_hybrid(package, kp.secret_key) == message
    print(f"Transit Package of {len(package)} bytes decrypts to {message!r}")


def read_exact(wire: io.BytesIO, n: int) -> bytes:
    data = wire.read(n)
    if len(data) != n:
        raise korvix.KorvixError("stream cut short")
    return data


def stream_demo(kp: korvix.KeyPair) -> None:
    """The stream handles that korvix.files drives, framed by hand."""
    chunk_size = 65536
    source = os.urandom(300_000)
    header, enc = korvix.stream_encryptor_new(kp.public_key, chunk_size, kp.level)
    frames = [enc.encrypt_chunk(source[i:i + chunk_size])
              for i in range(0, len(source), chunk_size)]
    wire = io.BytesIO(header + b"".join(frames) + enc.finalize())

    dec = korvix.stream_decryptor_from_header(read_exact(wire, len(header)), kp.secret_key,
                                              kp.level)
    restored = io.BytesIO()
    while True:
        (length,) = struct.unpack(">I", read_exact(wire, 4))
        if length > chunk_size:  # never trust a length field beyond the header's chunk size
            raise korvix.KorvixError("frame longer than the chunk size")
        ciphertext, tag = read_exact(wire, length), read_exact(wire, 16)
        if length == 0:  # the end marker
            dec.process_eof(tag)
            break
        restored.write(dec.decrypt_chunk(ciphertext, tag))
    if wire.read(1):
        raise korvix.KorvixError("data after the end marker")
    dec.finalize()
    assert restored.getvalue() == source
    print(f"streamed {len(source)} bytes through {len(wire.getvalue())} bytes"
          " of header and frames and back")


def key_format_demo(kp: korvix.KeyPair) -> None:
    pem, doc = kp.public_key_pem(), kp.public_key_json()
    assert korvix.load_public_key_pem(pem, kp.level) == kp.public_key
    assert korvix.load_public_key_json(doc) == (kp.public_key, kp.level)
    print(pem.splitlines()[0], f"... ({len(pem)} characters); JSON of {len(doc)} characters")

    password = b"correct horse battery staple"
    wrapped = kp.export_secret_key_pem(password)
    secret_key, level = korvix.load_secret_key_pem(wrapped, password)
    assert (secret_key, level) == (kp.secret_key, kp.level)
    package = korvix.encrypt_hybrid(korvix.load_public_key_pem(pem, level), b"hello again", level)
    print("decrypted with the reloaded secret key:",
          korvix.decrypt_hybrid(package, secret_key, level))


def main() -> None:
    files_demo()
    print("\nunderneath:")
    kp = kem_demo()
    hybrid_demo(kp)
    stream_demo(kp)
    key_format_demo(kp)
    print("\nfrom a shell: korvix keygen -o key.txt > key.pub;"
          " korvix encrypt -r key.pub -o f.kvx f; korvix decrypt -i key.txt -o f f.kvx")


if __name__ == "__main__":
    main()
