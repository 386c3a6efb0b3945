"""korvix: post-quantum public-key encryption.

ML-KEM (FIPS 203) key pairs, one-shot hybrid encryption (ML-KEM + AES-256-GCM
"Transit Package"), chunked streaming encryption, and public/secret key
formats. Everything here is re-exported from the native module
``_korvix_core``; the names are listed one by one so that type checkers see
each re-export.
"""

import _korvix_core
from _korvix_core import (
    DecapsulationError as DecapsulationError,
    DecryptionError as DecryptionError,
    InvalidParameterError as InvalidParameterError,
    KeyPair as KeyPair,
    KeySerializationError as KeySerializationError,
    KorvixError as KorvixError,
    RngError as RngError,
    SecurityLevel as SecurityLevel,
    StreamDecryptorHandle as StreamDecryptorHandle,
    StreamEncryptorHandle as StreamEncryptorHandle,
    decapsulate as decapsulate,
    decrypt_hybrid as decrypt_hybrid,
    deserialize_public_key as deserialize_public_key,
    encapsulate as encapsulate,
    encapsulate_deterministic as encapsulate_deterministic,
    encrypt_hybrid as encrypt_hybrid,
    generate_keypair as generate_keypair,
    generate_keypair_deterministic as generate_keypair_deterministic,
    load_public_key_json as load_public_key_json,
    load_public_key_pem as load_public_key_pem,
    load_secret_key_pem as load_secret_key_pem,
    load_secret_key_raw as load_secret_key_raw,
    serialize_public_key as serialize_public_key,
    stream_decryptor_from_header as stream_decryptor_from_header,
    stream_encryptor_new as stream_encryptor_new,
)

from ._version import __version__ as __version__

# The core's 25 names in its registration order; the stub of _korvix_core
# spells the list out, and type checkers follow this form of extending it.
__all__: list[str] = []
__all__ += _korvix_core.__all__
