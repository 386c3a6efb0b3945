// The core module's exception classes, created here once per process. The
// second module (native/) takes the same classes from this one.
#include "bindings/common/errors.hpp"

#include "bindings/common/py_ref.hpp"
#include "bindings/core/topics.hpp"

namespace korvix::py {

namespace {

// Process-wide write-once cell for a class made by PyErr_NewExceptionWithDoc.
// If two first uses race (creation may run Python code), the first stored wins.
PyObject* exception_cell(PyObject** cell, const char* qualified_name, const char* doc,
                         PyObject* (*base_accessor)() noexcept, PyObject* builtin_base) noexcept {
    // cell_get already added a reference, so the caller owns the result just as it does after a
    // first creation.
    if (PyObject* held = cell_get(cell)) return held;
    // Both branches must yield a new reference because PyRef releases it at the end. The built-in
    // base is only borrowed from the interpreter, so borrow() adds a reference and release() hands
    // it on.
    PyRef base(base_accessor != nullptr ? base_accessor() : PyRef::borrow(builtin_base).release());
    if (!base) return nullptr;
    // The cell keeps one reference for the life of the process and the caller receives another. A
    // failed creation passes null, which leaves an empty cell empty, so a later call can try
    // again.
    return fill_cell_once(cell, PyErr_NewExceptionWithDoc(qualified_name, doc, base.get(), nullptr));
}

// Null means not created yet. The cells are plain pointers, so they must be reached only through
// the atomic helpers cell_get and fill_cell_once.
PyObject* g_korvix_error = nullptr;
PyObject* g_decapsulation_error = nullptr;
PyObject* g_decryption_error = nullptr;
PyObject* g_invalid_parameter_error = nullptr;
PyObject* g_rng_error = nullptr;
PyObject* g_key_serialization_error = nullptr;
PyObject* g_internal_fault = nullptr;

}  // namespace

PyObject* korvix_error_type() noexcept {
    // With no base accessor, the built-in Exception in the last argument becomes the base.
    return exception_cell(&g_korvix_error, "korvix.KorvixError", "Base exception for all Korvix errors.", nullptr,
                          PyExc_Exception);
}
PyObject* decapsulation_error_type() noexcept {
    // Passing the accessor rather than a class creates the base on demand: if this is the first
    // class asked for, KorvixError is made and stored before it.
    return exception_cell(&g_decapsulation_error, "korvix.DecapsulationError", "ML-KEM structural decapsulation error.",
                          korvix_error_type, nullptr);
}
PyObject* decryption_error_type() noexcept {
    return exception_cell(&g_decryption_error, "korvix.DecryptionError",
                          "AES-GCM authentication tag verification failed.", korvix_error_type, nullptr);
}
PyObject* invalid_parameter_error_type() noexcept {
    return exception_cell(&g_invalid_parameter_error, "korvix.InvalidParameterError",
                          "Invalid parameter (buffer size, security level).", korvix_error_type, nullptr);
}
PyObject* rng_error_type() noexcept {
    return exception_cell(&g_rng_error, "korvix.RngError", "CSPRNG not available from the operating system.",
                          korvix_error_type, nullptr);
}
PyObject* key_serialization_error_type() noexcept {
    return exception_cell(&g_key_serialization_error, "korvix.KeySerializationError",
                          "Invalid key serialization format (PEM header, JSON, magic bytes, truncated blob).",
                          korvix_error_type, nullptr);
}
PyObject* internal_fault_type() noexcept {
    // With BaseException as its base, neither "except Exception" nor "except KorvixError" catches
    // this class, so a handler for ordinary errors does not swallow it.
    return exception_cell(&g_internal_fault, "korvix.InternalFault",
                          "An internal invariant of korvix was broken (a bug, not a usage error).", nullptr,
                          PyExc_BaseException);
}

namespace {

// The module's exception classes (the internal fault is not among its names).
int add_objects(PyObject* module) noexcept {
    struct Named {
        const char* name;
        PyObject* (*accessor)() noexcept;
    };
    // The table holds accessors because the classes exist only at run time, while function
    // addresses are compile-time constants.
    static constexpr Named kClasses[] = {
        {"KorvixError", korvix_error_type},
        {"DecapsulationError", decapsulation_error_type},
        {"DecryptionError", decryption_error_type},
        {"InvalidParameterError", invalid_parameter_error_type},
        {"RngError", rng_error_type},
        {"KeySerializationError", key_serialization_error_type},
    };
    for (const Named& c : kClasses) {
        // The accessor's new reference is consumed by add_object. If creation failed, null goes in
        // and -1 comes back with the creation error still pending.
        if (add_object(module, c.name, c.accessor()) < 0) return -1;
    }
    return 0;
}

}  // namespace

// There are no functions to register, so add_topics goes straight to the hook.
const Topic g_topic_exceptions = {nullptr, add_objects};

}  // namespace korvix::py
