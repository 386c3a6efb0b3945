"""Mistakes the stubs must catch: every line marked `expect-error` is flagged, no other."""

import io

import korvix
from korvix import age, files, hazmat, keys, parquet

kp = korvix.generate_keypair()
text: str = kp.public_key  # expect-error: bytes is not str
korvix.encrypt_hybrid(kp.public_key, "text")  # expect-error: str where bytes is needed
korvix.generate_keypair(768)  # expect-error: an int is not a SecurityLevel
korvix.stream_decryptor_from_header(b"", kp.secret_key)  # expect-error: level is required
capsule, secret, extra = korvix.encapsulate(kp.public_key)  # expect-error: a pair, not three
kp.public_key = b""  # expect-error: read-only property
korvix.KeyPair.no_such_method  # expect-error: unknown attribute

me = keys.generate_identity()
me.seed = None  # expect-error: an Identity is frozen
keys.write_identity("me.key", kp)  # expect-error: a KeyPair is not an Identity
keys.identity_to_pkcs8_pem(me, "compact")  # expect-error: not one of the three forms
keys.public_key_from_spki(me)  # expect-error: DER bytes or PEM text, not an Identity
files.encrypt_bytes("text", me.public_key)  # expect-error: str where bytes is needed
files.encrypt_file(b"data", io.BytesIO(), me.public_key)  # expect-error: bytes has no read()
files.open_encrypt("f.kvx", me.public_key, chunk_size="64k")  # expect-error: an int
hazmat.x25519(b"k" * 32, "public")  # expect-error: str is not bytes-like
hazmat.hkdf_sha256(b"ikm", b"salt")  # expect-error: salt is keyword-only
hazmat.hkdf_sha512(b"ikm", b"salt")  # expect-error: salt is keyword-only

pq = age.HybridIdentity.generate()
age.encrypt_bytes(b"x", [str(pq.recipient)])  # expect-error: text, not a parsed recipient
age.decrypt_bytes(b"x", [pq.recipient])  # expect-error: a recipient cannot decrypt
age.ScryptRecipient("pw", work_factor="18")  # expect-error: an int
parquet.KmsClient({}).unwrap_key(b"korvix-pq1:", "footer")  # expect-error: the wrapped key is text
