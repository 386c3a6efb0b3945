// The topics of the _korvix_native module, one per binding file (common/topics.hpp).
#pragma once

#include "bindings/common/topics.hpp"

namespace korvix::py {

extern const Topic g_topic_sha2;  // sha2.cpp: hmac_sha256, hkdf_sha256, hmac_sha512, hkdf_sha512
extern const Topic g_topic_x25519;  // x25519.cpp: x25519, x25519_public_key, x25519_generate_private_key
extern const Topic g_topic_aead;  // aead.cpp: AESGCM, ChaCha20Poly1305
extern const Topic g_topic_xwing;  // xwing.cpp: the entry points korvix.xwing wraps
extern const Topic g_topic_hpke;  // hpke.cpp: the entry points korvix.hpke wraps, HPKEContext
extern const Topic g_topic_transit;  // transit.cpp: transit_encrypt_into, transit_decrypt_into
extern const Topic g_topic_files;  // files.cpp: _StreamSealer, _StreamOpener and their constructors
extern const Topic g_topic_chunked;  // chunked.cpp: _ChunkKey and its constructors (korvix.chunked)
extern const Topic g_topic_age;  // age.cpp: _AgePayload and its constructor

}  // namespace korvix::py
