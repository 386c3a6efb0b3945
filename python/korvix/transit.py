"""The Transit Package (``korvix.encrypt_hybrid`` / ``korvix.decrypt_hybrid``) into a buffer
the caller provides.

``encrypt_hybrid`` and ``decrypt_hybrid`` return a new bytes object on every call. For large
payloads the first writes into a freshly allocated buffer cost the operating system one page
fault per page, which can cost more than the encryption itself. These functions write into
a writable buffer you provide instead (a ``bytearray``, a writable ``memoryview``, an
``mmap``), so a buffer reused from call to call keeps its pages::

    buf = bytearray(transit.package_size(len(data)))
    transit.encrypt_into(public_key, data, buf)
    ...
    plain = bytearray(transit.plaintext_size(len(package)))
    transit.decrypt_into(package, secret_key, plain)

The bytes written are exactly what ``encrypt_hybrid`` returns (and ``decrypt_hybrid``
reads): capsule || nonce (12) || tag (16) || ciphertext; see docs/formats.md. The buffer must
have exactly the size the ``*_size`` functions give and must not overlap the other
arguments (``InvalidParameterError`` otherwise). Inputs may be any bytes-like object; a
package in mutable memory is copied into the output before it is opened, so the tag check
and the decryption read the same bytes. After a failed ``decrypt_into`` the buffer holds
only zeros. The interpreter lock is released while the engine works: do not read or change
the buffers from another thread meanwhile.
"""

from __future__ import annotations

from _korvix_core import InvalidParameterError, SecurityLevel
from _korvix_native import transit_decrypt_into, transit_encrypt_into

from ._levels import by_level

TYPE_CHECKING = False
if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer

__all__ = ["decrypt_into", "encrypt_into", "package_size", "plaintext_size"]

_OVERHEAD = 12 + 16  # nonce, tag


def _level_value(level: SecurityLevel) -> int:
    by_level(level)  # TypeError for anything but a SecurityLevel
    return int(level)


def package_size(plaintext_size: int, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> int:
    """The size of the Transit Package of a `plaintext_size`-byte payload at `level`."""
    if plaintext_size < 0:
        raise InvalidParameterError("plaintext_size must not be negative")
    return by_level(level).capsule_size + _OVERHEAD + plaintext_size


def plaintext_size(package_size: int, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> int:
    """The payload size a `package_size`-byte Transit Package at `level` holds."""
    n = package_size - by_level(level).capsule_size - _OVERHEAD
    if n < 0:
        raise InvalidParameterError("Encrypted package too small for the given security level")
    return n


def encrypt_into(recipient_public_key: ReadableBuffer, plaintext: ReadableBuffer,
                 buf: WriteableBuffer, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> int:
    """Encrypt `plaintext` for `recipient_public_key` into `buf`, which must be exactly
    ``package_size(len(plaintext), level)`` bytes; returns that size."""
    return transit_encrypt_into(recipient_public_key, plaintext, buf, _level_value(level))


def decrypt_into(encrypted_package: ReadableBuffer, secret_key: ReadableBuffer,
                 buf: WriteableBuffer, level: SecurityLevel = SecurityLevel.ML_KEM_768) -> int:
    """Decrypt a Transit Package into `buf`, which must be exactly
    ``plaintext_size(len(encrypted_package), level)`` bytes; returns that size.
    ``DecryptionError`` (with `buf` zeroed) if the package was not made for this key or was
    changed."""
    return transit_decrypt_into(encrypted_package, secret_key, buf, _level_value(level))
