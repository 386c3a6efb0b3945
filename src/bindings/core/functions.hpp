// Method definitions of the module functions and accessors of the handle
// classes, defined next to their implementations and registered by module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvix::py {

// kem.cpp
extern PyMethodDef g_def_generate_keypair;
extern PyMethodDef g_def_encapsulate;
extern PyMethodDef g_def_decapsulate;
extern PyMethodDef g_def_generate_keypair_deterministic;
extern PyMethodDef g_def_encapsulate_deterministic;
// key_io.cpp
extern PyMethodDef g_def_serialize_public_key;
extern PyMethodDef g_def_deserialize_public_key;
extern PyMethodDef g_def_load_public_key_pem;
extern PyMethodDef g_def_load_public_key_json;
extern PyMethodDef g_def_load_secret_key_raw;
extern PyMethodDef g_def_load_secret_key_pem;
// hybrid.cpp
extern PyMethodDef g_def_encrypt_hybrid;
extern PyMethodDef g_def_decrypt_hybrid;
// stream.cpp
extern PyMethodDef g_def_stream_encryptor_new;
extern PyMethodDef g_def_stream_decryptor_from_header;
PyObject* stream_encryptor_handle_type() noexcept;
PyObject* stream_decryptor_handle_type() noexcept;

}  // namespace korvix::py
