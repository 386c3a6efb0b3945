"""korvix: post-quantum public-key encryption.

ML-KEM (FIPS 203) key pairs, one-shot hybrid encryption (ML-KEM + AES-256-GCM
"Transit Package"), chunked streaming encryption, and public/secret key
formats. Everything here is re-exported from the native module
``_korvix_core``.
"""

import _korvix_core
from _korvix_core import *  # noqa: F401,F403

__all__ = list(_korvix_core.__all__)
