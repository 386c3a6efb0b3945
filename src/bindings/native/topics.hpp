// The topics of the _korvix_native module. Each src/bindings/native/<topic>.cpp
// defines `const NativeTopic g_topic_<topic>`: its own method table and, when
// it has classes, a function that adds them. A new file adds one line below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvix::py {

struct NativeTopic {
    PyMethodDef* methods;                             // null-terminated table, or null
    int (*add_types)(PyObject* module) noexcept;     // 0, or -1 with an exception set; or null
};

// X(topic), one line per binding file.
#define KORVIX_NATIVE_TOPICS(X) \
    X(sha2)   /* sha2.cpp: hmac_sha256, hkdf_sha256 */ \
    X(x25519) /* x25519.cpp: x25519, x25519_public_key, x25519_generate_private_key */ \
    X(aead)   /* aead.cpp: AESGCM, ChaCha20Poly1305 */ \
    X(xwing)  /* xwing.cpp: the entry points korvix.xwing wraps */ \
    X(hpke)   /* hpke.cpp: the entry points korvix.hpke wraps, HPKEContext */ \
    X(transit) /* transit.cpp: transit_encrypt_into, transit_decrypt_into */ \
    X(files)  /* files.cpp: _StreamSealer, _StreamOpener and their constructors for korvix.files */

#define KORVIX_NATIVE_DECLARE(topic) extern const NativeTopic g_topic_##topic;
KORVIX_NATIVE_TOPICS(KORVIX_NATIVE_DECLARE)
#undef KORVIX_NATIVE_DECLARE

#define KORVIX_NATIVE_ENTRY(topic) &g_topic_##topic,
// Null-terminated, in registration order.
inline const NativeTopic* const kNativeTopics[] = {KORVIX_NATIVE_TOPICS(KORVIX_NATIVE_ENTRY) nullptr};
#undef KORVIX_NATIVE_ENTRY

}  // namespace korvix::py
