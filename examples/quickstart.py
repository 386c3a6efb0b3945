"""A tour of korvix: keys, encapsulation, hybrid encryption, streams and key formats."""

import io
import os
import struct

import korvix
from korvix import SecurityLevel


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


def stream_demo(kp: korvix.KeyPair) -> None:
    source = io.BytesIO(os.urandom(300_000))
    sink = io.BytesIO()
    header, enc = korvix.stream_encryptor_new(kp.public_key, 65536, kp.level)
    sink.write(header)
    while chunk := source.read(65536):
        sink.write(enc.encrypt_chunk(chunk))
    sink.write(enc.finalize())

    wire = io.BytesIO(sink.getvalue())
    dec = korvix.stream_decryptor_from_header(wire.read(len(header)), kp.secret_key, kp.level)
    restored = io.BytesIO()
    while True:
        (length,) = struct.unpack(">I", wire.read(4))
        ciphertext, tag = wire.read(length), wire.read(16)
        if length == 0:
            dec.process_eof(tag)
            break
        restored.write(dec.decrypt_chunk(ciphertext, tag))
    dec.finalize()  # raises DecryptionError had the EOF marker been missing
    assert restored.getvalue() == source.getvalue()
    print(f"streamed {len(source.getvalue())} bytes through {len(sink.getvalue())} bytes"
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
    kp = kem_demo()
    hybrid_demo(kp)
    stream_demo(kp)
    key_format_demo(kp)


if __name__ == "__main__":
    main()
