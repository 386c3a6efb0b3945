// Entry point and execution step of the _korvix_core module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/core/functions.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/types.hpp"

namespace korvix::py {

namespace {

// Appends `name` to the module's __all__ (creating the list when missing),
// then sets the attribute. Steals nothing; `value` is a new reference owned
// by the caller.
int add_name(PyObject* module, const char* name, PyObject* value) noexcept {
    if (value == nullptr) return -1;
    static PyObject* all_name = nullptr;
    if (interned(&all_name, "__all__") == nullptr) return -1;
    PyRef all(PyObject_GetAttr(module, all_name));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    PyRef name_obj(PyUnicode_FromString(name));
    if (!name_obj || PyList_Append(all.get(), name_obj.get()) < 0) return -1;
    return PyObject_SetAttr(module, name_obj.get(), value);
}

int add_owned(PyObject* module, const char* name, PyObject* owned) noexcept {
    PyRef value(owned);
    return add_name(module, name, value.get());
}

int add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) noexcept {
    return add_owned(module, def->ml_name, PyCFunction_NewEx(def, module, module_name));
}

int module_exec(PyObject* module) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "module execution step received a non-module object");
        return -1;
    }
    PyRef module_name(PyModule_GetNameObject(module));
    if (!module_name) return -1;

    if (add_owned(module, "KorvixError", korvix_error_type()) < 0 ||
        add_owned(module, "DecapsulationError", decapsulation_error_type()) < 0 ||
        add_owned(module, "DecryptionError", decryption_error_type()) < 0 ||
        add_owned(module, "InvalidParameterError", invalid_parameter_error_type()) < 0 ||
        add_owned(module, "RngError", rng_error_type()) < 0 ||
        add_owned(module, "KeySerializationError", key_serialization_error_type()) < 0 ||
        add_owned(module, "SecurityLevel", security_level_type()) < 0 ||
        add_owned(module, "KeyPair", keypair_type()) < 0) {
        return -1;
    }
    PyMethodDef* const functions[] = {
        &g_def_generate_keypair,       &g_def_encapsulate,
        &g_def_decapsulate,            &g_def_serialize_public_key,
        &g_def_deserialize_public_key, &g_def_generate_keypair_deterministic,
        &g_def_encapsulate_deterministic, &g_def_encrypt_hybrid,
        &g_def_decrypt_hybrid,         &g_def_load_public_key_pem,
        &g_def_load_public_key_json,   &g_def_load_secret_key_raw,
        &g_def_load_secret_key_pem,
    };
    for (PyMethodDef* def : functions) {
        if (add_function(module, module_name.get(), def) < 0) return -1;
    }
    if (add_owned(module, "StreamEncryptorHandle", stream_encryptor_handle_type()) < 0 ||
        add_owned(module, "StreamDecryptorHandle", stream_decryptor_handle_type()) < 0 ||
        add_function(module, module_name.get(), &g_def_stream_encryptor_new) < 0 ||
        add_function(module, module_name.get(), &g_def_stream_decryptor_from_header) < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot g_slots[] = {
    KORVIX_MODULE_GIL_SLOT
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit__korvix_core(void) { return PyModuleDef_Init(&korvix::py::g_module_def); }
