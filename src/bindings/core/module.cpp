// Entry point and execution step of the _korvix_core module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/common/gil.hpp"
#include "bindings/core/topics.hpp"

namespace korvix::py {

namespace {

// Builds the _korvix_core module in two phases: the init function returns a static definition, and
// the import system later runs module_exec on the new module object. That step adds each topic's
// contents, then sets the list of public names.
int module_exec(PyObject* module) noexcept {
    // A negative result stops the import with the exception a topic has set. Topics go first so
    // that the names listed below already exist.
    if (add_topics(module, {&g_topic_exceptions, &g_topic_types, &g_topic_kem, &g_topic_key_io, &g_topic_transit,
                            &g_topic_stream}) < 0) {
        return -1;
    }
    // The module's fixed names, in the order korvix re-exports them.
    return set_all(module, {
                               "KorvixError",
                               "DecapsulationError",
                               "DecryptionError",
                               "InvalidParameterError",
                               "RngError",
                               "KeySerializationError",
                               "SecurityLevel",
                               "KeyPair",
                               "generate_keypair",
                               "encapsulate",
                               "decapsulate",
                               "serialize_public_key",
                               "deserialize_public_key",
                               "generate_keypair_deterministic",
                               "encapsulate_deterministic",
                               "encrypt_hybrid",
                               "decrypt_hybrid",
                               "load_public_key_pem",
                               "load_public_key_json",
                               "load_secret_key_raw",
                               "load_secret_key_pem",
                               "StreamEncryptorHandle",
                               "StreamDecryptorHandle",
                               "stream_encryptor_new",
                               "stream_decryptor_from_header",
                           });
}

// No comma follows the macro, so its expansion has to bring its own or be empty. The zero entry
// ends the list.
PyModuleDef_Slot g_slots[] = {
    KORVIX_MODULE_GIL_SLOT{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The 0 after the docstring is the module state size: nothing is kept per module object. Functions
// come from the topics, so the method slot is null.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_korvix_core",
    "Modulo Python `_korvix_core`.\n\n"
    "Registra todas las funciones, clases y excepciones expuestas a Python.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace korvix::py

// Returns the definition, not a finished module; module_exec has not run yet at this point.
PyMODINIT_FUNC PyInit__korvix_core(void) { return PyModuleDef_Init(&korvix::py::g_module_def); }
