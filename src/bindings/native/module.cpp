// Entry point and execution step of the _korvix_native module: everything
// beyond the core's fixed names (korvix.hazmat is its public face). Same
// engine, same stable ABI, same exception classes as _korvix_core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "engine_hooks.hpp"

namespace korvix::py {

namespace {

// Takes every exception class from _korvix_core now, so that a broken core
// shows at import rather than at the first error.
int import_exception_classes() noexcept {
    PyObject* (*const accessors[])() noexcept = {
        korvix_error_type, decapsulation_error_type,     decryption_error_type, invalid_parameter_error_type,
        rng_error_type,    key_serialization_error_type, internal_fault_type,
    };
    for (auto accessor : accessors) {
        PyRef cls(accessor());
        if (!cls) return -1;
    }
    return 0;
}

// _engine_hooks: this module's engine switches, for the private test module
// (which forces backends here as in its own copy of the engine).
int add_engine_hooks(PyObject* module) noexcept {
    PyRef capsule(PyCapsule_New(const_cast<EngineHooks*>(&engine_hooks()), kEngineHooksCapsule, nullptr));
    return capsule ? PyModule_AddObjectRef(module, "_engine_hooks", capsule.get()) : -1;
}

int module_exec(PyObject* module) noexcept {
    if (import_exception_classes() < 0 || add_engine_hooks(module) < 0) return -1;
    if (add_topics(module, {&g_topic_sha2, &g_topic_x25519, &g_topic_aead, &g_topic_xwing, &g_topic_hpke,
                            &g_topic_transit, &g_topic_files, &g_topic_chunked, &g_topic_age}) < 0) {
        return -1;
    }
    return set_all_public(module);
}

PyModuleDef_Slot g_slots[] = {
    KORVIX_MODULE_GIL_SLOT{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_korvix_native",
    .m_doc =
        "Classical primitives of korvix (X25519, SHA-256, HMAC, HKDF, AEADs); korvix.hazmat "
        "is their public face.",
    .m_size = 0,
    .m_methods = nullptr,  // each topic adds its own table
    .m_slots = g_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace korvix::py

PyMODINIT_FUNC PyInit__korvix_native(void) { return PyModuleDef_Init(&korvix::py::g_module_def); }
