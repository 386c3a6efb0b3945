// The exception classes of the second module: the very objects _korvix_core
// created, so that korvix.DecryptionError and the others are what it raises
// (common/errors.cpp maps engine errors to them for both modules).
#include "bindings/common/errors.hpp"

#include "bindings/common/py_ref.hpp"

namespace korvix::py {

namespace {

enum CoreClass { kKorvixError, kDecapsulation, kDecryption, kInvalidParameter, kRng, kKeySerialization, kCount };

constexpr const char* kCoreClassNames[kCount] = {
    "KorvixError",           "DecapsulationError", "DecryptionError",
    "InvalidParameterError", "RngError",           "KeySerializationError",
};

PyObject* g_core_classes[kCount] = {};
PyObject* g_internal_fault = nullptr;

// The exception class `which` of _korvix_core (new reference), taken from
// the core module on first use.
PyObject* core_class(CoreClass which) noexcept {
    PyObject** cell = &g_core_classes[which];
    if (PyObject* held = cell_get(cell)) return held;
    PyRef core(PyImport_ImportModule("_korvix_core"));
    if (!core) return nullptr;
    PyRef cls(PyObject_GetAttrString(core.get(), kCoreClassNames[which]));
    if (!cls) return nullptr;
    if (!PyType_Check(cls.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.get()),
                                                      reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        PyErr_Format(PyExc_ImportError, "_korvix_core.%s is not an exception class", kCoreClassNames[which]);
        return nullptr;
    }
    return fill_cell_once(cell, cls.release());
}

}  // namespace

PyObject* korvix_error_type() noexcept { return core_class(kKorvixError); }
PyObject* decapsulation_error_type() noexcept { return core_class(kDecapsulation); }
PyObject* decryption_error_type() noexcept { return core_class(kDecryption); }
PyObject* invalid_parameter_error_type() noexcept { return core_class(kInvalidParameter); }
PyObject* rng_error_type() noexcept { return core_class(kRng); }
PyObject* key_serialization_error_type() noexcept { return core_class(kKeySerialization); }

// The core keeps its internal fault out of its names, so this module has a
// class of its own with the same name and meaning (a bug, never a usage error).
PyObject* internal_fault_type() noexcept {
    if (PyObject* held = cell_get(&g_internal_fault)) return held;
    return fill_cell_once(&g_internal_fault, PyErr_NewExceptionWithDoc("korvix.InternalFault",
                                                                       "An internal invariant of korvix was broken (a "
                                                                       "bug, not a usage error).",
                                                                       PyExc_BaseException, nullptr));
}

}  // namespace korvix::py
