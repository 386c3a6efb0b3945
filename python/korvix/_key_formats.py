"""The standard forms of ML-KEM keys, with the NIST algorithm identifiers (RFC 9935):
SubjectPublicKeyInfo (RFC 5280) for public keys and PKCS#8 / OneAsymmetricKey (RFC 5958) for
private keys, in DER and PEM, read strictly. korvix.keys re-exports all of it."""

from __future__ import annotations

from _korvix_core import SecurityLevel

from . import _der
from ._der import DerError
from ._identity import SEED_SIZE, Identity, KeyFileError, identity_from_seed
from ._levels import LEVELS, Level, by_length, by_level

TYPE_CHECKING = False


class KeyFormatError(KeyFileError):
    """A DER or PEM key (SubjectPublicKeyInfo, PKCS#8) that does not have the exact shape."""


_OIDS = {p.name: _der.encode_oid(p.oid) for p in LEVELS}
if TYPE_CHECKING:
    from typing import Literal

    PrivateKeyForm = Literal["seed", "expanded", "both"]
    """The RFC 9935 forms of an ML-KEM private key in PKCS#8: the 64-byte seed, the expanded
    decapsulation key, or both."""
else:

    def __getattr__(name: str) -> object:
        """PrivateKeyForm, made on first use: importing typing would cost a command-line run
        more than the rest of korvix.keys."""
        if name != "PrivateKeyForm":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from typing import Literal

        form = globals()[name] = Literal["seed", "expanded", "both"]
        return form


def _der_input(data: object, label: str) -> bytes:
    """DER bytes as given, or the DER inside a PEM text (str, or bytes that start like one)."""
    if isinstance(data, bytes) and data.lstrip()[:11] == b"-----BEGIN ":
        try:
            data = data.decode("ascii")
        except UnicodeDecodeError:
            raise DerError(f"{label}: PEM text must be ASCII") from None
    if isinstance(data, str):
        return _der.pem_decode(data, label)
    if isinstance(data, bytes):
        return data
    raise TypeError(f"key must be DER bytes or PEM text, not {type(data).__name__}")


def _algorithm(content: bytes) -> Level:
    """The level named by the content of an AlgorithmIdentifier: one of the three ML-KEM
    object identifiers and no parameters (RFC 9935 section 3)."""
    _, end = _der.read_element(content, 0, _der.OID, "algorithm identifier")
    if end != len(content):
        raise DerError("algorithm identifier: parameters must be absent")
    for p in LEVELS:
        if content == _OIDS[p.name]:
            return p
    raise DerError(f"algorithm identifier: not an ML-KEM object identifier ({content[2:].hex()})")


def public_key_to_spki_der(public_key: bytes) -> bytes:
    """SubjectPublicKeyInfo DER of an ML-KEM public key (the level follows from its length)."""
    p = by_length(public_key, "public_key_size", "public key")
    return _der.sequence(
        _der.sequence(_OIDS[p.name]), _der.tlv(_der.BIT_STRING, b"\x00" + public_key)
    )


def public_key_to_spki_pem(public_key: bytes) -> str:
    """The 'PUBLIC KEY' PEM of public_key_to_spki_der."""
    return _der.pem_encode("PUBLIC KEY", public_key_to_spki_der(public_key))


def public_key_from_spki(data: bytes | str) -> tuple[SecurityLevel, bytes]:
    """The level and public key of an ML-KEM SubjectPublicKeyInfo, DER or 'PUBLIC KEY' PEM.
    Raises KeyFormatError for anything but the exact shape."""
    try:
        der = _der_input(data, "PUBLIC KEY")
        algorithm, bits = _der.read_sequence(
            der, (_der.SEQUENCE, _der.BIT_STRING), "SubjectPublicKeyInfo"
        )
        p = _algorithm(algorithm)
        if bits[:1] != b"\x00":
            raise DerError(
                "subjectPublicKey: a BIT STRING of whole bytes must start with 0 unused bits"
            )
        public_key = bits[1:]
        if len(public_key) != p.public_key_size:
            raise DerError(
                f"subjectPublicKey: {len(public_key)} bytes, {p.name} needs {p.public_key_size}"
            )
    except DerError as e:
        raise KeyFormatError(str(e)) from None
    return p.level, public_key


def identity_to_pkcs8_der(identity: Identity, form: PrivateKeyForm = "seed") -> bytes:
    """PKCS#8 (OneAsymmetricKey version 0) DER of the identity, with the private key in one
    of the RFC 9935 forms: "seed" ([0] 64 bytes, needs the seed), "expanded" (the
    decapsulation key) or "both"."""
    p = by_level(identity.level)
    if form != "expanded" and identity.seed is None:
        raise ValueError(
            f"the seed of this identity is unknown: form {form!r} is impossible, use 'expanded'"
        )
    if form == "seed":
        assert identity.seed is not None
        key = _der.tlv(_der.CONTEXT_0, identity.seed)
    elif form == "expanded":
        key = _der.tlv(_der.OCTET_STRING, identity.secret_key)
    elif form == "both":
        assert identity.seed is not None
        key = _der.sequence(
            _der.tlv(_der.OCTET_STRING, identity.seed),
            _der.tlv(_der.OCTET_STRING, identity.secret_key),
        )
    else:
        raise ValueError(f"form must be 'seed', 'expanded' or 'both', not {form!r}")
    return _der.sequence(
        _der.tlv(_der.INTEGER, b"\x00"),
        _der.sequence(_OIDS[p.name]),
        _der.tlv(_der.OCTET_STRING, key),
    )


def identity_to_pkcs8_pem(identity: Identity, form: PrivateKeyForm = "seed") -> str:
    """The 'PRIVATE KEY' PEM of identity_to_pkcs8_der. It is not encrypted: protect it by
    other means, or use an identity file with a passphrase."""
    return _der.pem_encode("PRIVATE KEY", identity_to_pkcs8_der(identity, form))


def _private_key(p: Level, key: bytes) -> Identity:
    """The identity in an RFC 9935 ML-KEM private key CHOICE; the seed, when present, is
    authoritative, and an expanded key beside it must be the one it derives."""
    seed: bytes | None = None
    expanded: bytes | None = None
    if key[:1] == bytes([_der.CONTEXT_0]):
        seed = _der.read_only(key, _der.CONTEXT_0, "seed")
    elif key[:1] == bytes([_der.OCTET_STRING]):
        expanded = _der.read_only(key, _der.OCTET_STRING, "expandedKey")
    elif key[:1] == bytes([_der.SEQUENCE]):
        seed, expanded = _der.read_sequence(key, (_der.OCTET_STRING, _der.OCTET_STRING), "both")
    else:
        raise DerError("privateKey: neither seed, expandedKey nor both")
    if seed is not None and len(seed) != SEED_SIZE:
        raise DerError(f"seed: {len(seed)} bytes, it must be {SEED_SIZE}")
    if expanded is not None and len(expanded) != p.secret_key_size:
        raise DerError(f"expandedKey: {len(expanded)} bytes, {p.name} needs {p.secret_key_size}")
    try:
        if seed is None:
            assert expanded is not None
            return Identity(p.level, p.public_key_of(expanded), expanded)
        identity = identity_from_seed(seed, p.level)
    except ValueError as e:
        raise DerError(f"expandedKey: {e}") from None
    import hmac

    if expanded is not None and not hmac.compare_digest(expanded, identity.secret_key):
        raise DerError("both: the expanded key is not the one the seed derives")
    return identity


def identity_from_pkcs8(data: bytes | str) -> Identity:
    """The identity in an ML-KEM PKCS#8 private key, DER or 'PRIVATE KEY' PEM, in any of the
    three RFC 9935 forms; keys are regenerated from the seed where there is one. Raises
    KeyFormatError for anything but the exact shape."""
    try:
        der = _der_input(data, "PRIVATE KEY")
        version, algorithm, key = _der.read_sequence(
            der, (_der.INTEGER, _der.SEQUENCE, _der.OCTET_STRING), "PrivateKeyInfo"
        )
        if version != b"\x00":
            raise DerError(f"PrivateKeyInfo: version must be 0 (v1), found {version.hex()}")
        return _private_key(_algorithm(algorithm), key)
    except DerError as e:
        raise KeyFormatError(str(e)) from None
