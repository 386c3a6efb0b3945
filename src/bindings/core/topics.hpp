// The topics of the _korvix_core module, one per binding file (common/topics.hpp).
#pragma once

#include "bindings/common/topics.hpp"

namespace korvix::py {

extern const Topic g_topic_exceptions;  // exception_classes.cpp: KorvixError and its subclasses
extern const Topic g_topic_types;  // types.cpp: SecurityLevel, KeyPair
extern const Topic g_topic_kem;  // kem.cpp: generate_keypair, encapsulate, decapsulate (+ deterministic)
extern const Topic g_topic_key_io;  // key_io.cpp: public key text forms, secret key loading
extern const Topic g_topic_transit;  // transit.cpp: encrypt_hybrid, decrypt_hybrid
extern const Topic g_topic_stream;  // stream.cpp: the stream handles and their constructors

}  // namespace korvix::py
