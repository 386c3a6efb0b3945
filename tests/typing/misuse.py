"""Mistakes the stubs must catch: every line marked `expect-error` is flagged, no other."""

import korvix

kp = korvix.generate_keypair()
text: str = kp.public_key  # expect-error: bytes is not str
korvix.encrypt_hybrid(kp.public_key, "text")  # expect-error: str where bytes is needed
korvix.generate_keypair(768)  # expect-error: an int is not a SecurityLevel
korvix.stream_decryptor_from_header(b"", kp.secret_key)  # expect-error: level is required
capsule, secret, extra = korvix.encapsulate(kp.public_key)  # expect-error: a pair, not three
kp.public_key = b""  # expect-error: read-only property
korvix.KeyPair.no_such_method  # expect-error: unknown attribute
