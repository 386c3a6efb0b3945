"""The standard forms of X-Wing keys (draft-connolly-cfrg-xwing-kem, section "Use in X.509"):
SubjectPublicKeyInfo (RFC 5280) and PKCS#8 / OneAsymmetricKey (RFC 5958) with the algorithm
identifier id-XWing, 1.3.6.1.4.1.62253.25722, parameters absent; in DER and PEM, read strictly.
The public key is the 1216-byte encapsulation key in the BIT STRING; the private key is the
32-byte seed, directly the content of the privateKey OCTET STRING; the PKCS#8 publicKey is
absent. korvix.keys re-exports these names."""

from __future__ import annotations

from _korvix_core import InvalidParameterError

from . import _der
from ._der import DerError
from ._key_formats import KeyFormatError

XWING_OID = "1.3.6.1.4.1.62253.25722"
_ALGORITHM = _der.sequence(_der.encode_oid(XWING_OID))
_PUBLIC_KEY_SIZE = 1216
_SECRET_KEY_SIZE = 32


def _der_of(data: bytes | str, label: str) -> bytes:
    """PEM text (str) decoded, DER (bytes) as it is."""
    return _der.pem_decode(data, label) if isinstance(data, str) else bytes(data)


def _exact(key: bytes, size: int, what: str) -> bytes:
    key = bytes(key)
    if len(key) != size:
        raise InvalidParameterError(f"an X-Wing {what} is {size} bytes")
    return key


def xwing_public_key_to_spki_der(public_key: bytes) -> bytes:
    """SubjectPublicKeyInfo DER of a 1216-byte X-Wing public key."""
    key = _exact(public_key, _PUBLIC_KEY_SIZE, "public key")
    return _der.sequence(_ALGORITHM, _der.tlv(_der.BIT_STRING, b"\x00" + key))


def xwing_public_key_to_spki_pem(public_key: bytes) -> str:
    """The 'PUBLIC KEY' PEM of xwing_public_key_to_spki_der."""
    return _der.pem_encode("PUBLIC KEY", xwing_public_key_to_spki_der(public_key))


def xwing_public_key_from_spki(data: bytes | str) -> bytes:
    """The X-Wing public key of a SubjectPublicKeyInfo, DER or 'PUBLIC KEY' PEM; KeyFormatError
    for anything but the exact shape (id-XWing without parameters, 1216 bytes)."""
    try:
        algorithm, bits = _der.read_sequence(_der_of(data, "PUBLIC KEY"), (_der.SEQUENCE, _der.BIT_STRING),
                                             "SubjectPublicKeyInfo")
        _check_algorithm(algorithm)
        if bits[:1] != b"\x00":
            raise DerError("subjectPublicKey: a BIT STRING of whole bytes must start with 0 unused bits")
        if len(bits) - 1 != _PUBLIC_KEY_SIZE:
            raise DerError(f"subjectPublicKey: {len(bits) - 1} bytes, X-Wing needs {_PUBLIC_KEY_SIZE}")
    except DerError as e:
        raise KeyFormatError(str(e)) from None
    return bits[1:]


def xwing_secret_key_to_pkcs8_der(secret_key: bytes) -> bytes:
    """PKCS#8 (OneAsymmetricKey version 0) DER of a 32-byte X-Wing secret key. Not encrypted:
    protect it by other means."""
    key = _exact(secret_key, _SECRET_KEY_SIZE, "secret key")
    return _der.sequence(_der.tlv(_der.INTEGER, b"\x00"), _ALGORITHM, _der.tlv(_der.OCTET_STRING, key))


def xwing_secret_key_to_pkcs8_pem(secret_key: bytes) -> str:
    """The 'PRIVATE KEY' PEM of xwing_secret_key_to_pkcs8_der."""
    return _der.pem_encode("PRIVATE KEY", xwing_secret_key_to_pkcs8_der(secret_key))


def xwing_secret_key_from_pkcs8(data: bytes | str) -> bytes:
    """The 32-byte X-Wing secret key of a PKCS#8 DER or 'PRIVATE KEY' PEM; KeyFormatError for
    anything but version 0, id-XWing without parameters and a 32-byte key (no attributes, no
    public key)."""
    try:
        version, algorithm, key = _der.read_sequence(
            _der_of(data, "PRIVATE KEY"), (_der.INTEGER, _der.SEQUENCE, _der.OCTET_STRING), "OneAsymmetricKey")
        if version != b"\x00":
            raise DerError("version: only version 0 (no attributes, no public key) is accepted")
        _check_algorithm(algorithm)
        if len(key) != _SECRET_KEY_SIZE:
            raise DerError(f"privateKey: {len(key)} bytes, X-Wing needs {_SECRET_KEY_SIZE}")
    except DerError as e:
        raise KeyFormatError(str(e)) from None
    return key


def _check_algorithm(algorithm: bytes) -> None:
    if _der.tlv(_der.SEQUENCE, algorithm) != _ALGORITHM:
        raise DerError(f"algorithm: not id-XWing ({XWING_OID}) without parameters")
