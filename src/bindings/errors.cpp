/*
 * Turns engine errors into Python exceptions and owns the exception classes. raise_engine_error
 * picks a class accessor by error kind, raise_with calls it, and the accessor creates the class on
 * first use through exception_cell or reuses the stored one. Five classes derive from KorvixError,
 * so asking for one of them first creates the base as well. InternalFault stands apart under
 * BaseException. These functions use the Python API and so need the GIL.
 */
#include "bindings/errors.hpp"

#include "bindings/py_ref.hpp"

namespace korvix::py {

namespace {

// Process-wide write-once cell for a class made by PyErr_NewExceptionWithDoc.
// If two first uses race (creation may run Python code), the first stored wins.
PyObject* exception_cell(PyObject** cell, const char* qualified_name, const char* doc,
                         PyObject* (*base_accessor)() noexcept, PyObject* builtin_base) noexcept {
    if (*cell == nullptr) {
        // Callers give either an accessor or a builtin class, the other being null. The accessor
        // returns an owned reference and the builtin is borrowed, so it is converted to an owned
        // one and base can release both alike.
        PyRef base(base_accessor != nullptr ? base_accessor() : PyRef::borrow(builtin_base).release());
        if (!base) return nullptr;
        PyObject* created = PyErr_NewExceptionWithDoc(qualified_name, doc, base.get(), nullptr);
        if (created == nullptr) return nullptr;
        // The cell is checked again because another thread may have filled it while the class was
        // being created. Overwriting it would leave two classes of the same name, and an except
        // clause holding one would miss the other.
        if (*cell == nullptr) {
            *cell = created;  // kept for the life of the process
        } else {
            Py_DECREF(created);
        }
    }
    // This reference is the caller's; the cell keeps its own, so the class outlives each release
    // by a caller.
    Py_INCREF(*cell);
    return *cell;
}

PyObject* g_korvix_error = nullptr;
PyObject* g_decapsulation_error = nullptr;
PyObject* g_decryption_error = nullptr;
PyObject* g_invalid_parameter_error = nullptr;
PyObject* g_rng_error = nullptr;
PyObject* g_key_serialization_error = nullptr;
PyObject* g_internal_fault = nullptr;

}  // namespace

PyObject* korvix_error_type() noexcept {
    return exception_cell(&g_korvix_error, "korvix.KorvixError",
                          "Base exception for all Korvix errors.", nullptr, PyExc_Exception);
}
PyObject* decapsulation_error_type() noexcept {
    return exception_cell(&g_decapsulation_error, "korvix.DecapsulationError",
                          "ML-KEM structural decapsulation error.", korvix_error_type, nullptr);
}
PyObject* decryption_error_type() noexcept {
    return exception_cell(&g_decryption_error, "korvix.DecryptionError",
                          "AES-GCM authentication tag verification failed.", korvix_error_type,
                          nullptr);
}
PyObject* invalid_parameter_error_type() noexcept {
    return exception_cell(&g_invalid_parameter_error, "korvix.InvalidParameterError",
                          "Invalid parameter (buffer size, security level).", korvix_error_type,
                          nullptr);
}
PyObject* rng_error_type() noexcept {
    return exception_cell(&g_rng_error, "korvix.RngError",
                          "CSPRNG not available from the operating system.", korvix_error_type,
                          nullptr);
}
PyObject* key_serialization_error_type() noexcept {
    return exception_cell(
        &g_key_serialization_error, "korvix.KeySerializationError",
        "Invalid key serialization format (PEM header, JSON, magic bytes, truncated blob).",
        korvix_error_type, nullptr);
}
// Deriving from BaseException means that neither "except KorvixError" nor "except Exception"
// catches it, so a broken invariant is not swallowed by ordinary error handling.
PyObject* internal_fault_type() noexcept {
    return exception_cell(&g_internal_fault, "korvix.InternalFault",
                          "An internal invariant of korvix was broken (a bug, not a usage error).",
                          nullptr, PyExc_BaseException);
}

// Raises the module class from `accessor` with `message` as its one argument.
void raise_with(PyObject* (*accessor)() noexcept, const char* message) noexcept {
    PyRef type(accessor());
    if (!type) return;  // creation failed; its error is pending
    // The message is copied into a Python string, so it needs to live only for this call.
    PyErr_SetString(type.get(), message);
}

void raise_internal_fault(const char* message) noexcept { raise_with(internal_fault_type, message); }

void raise_engine_error(const Error& error) noexcept {
    switch (error.kind) {
        case ErrorKind::InvalidParameter:
            raise_with(invalid_parameter_error_type, error.message);
            return;
        case ErrorKind::Rng:
            // Fixed text: the engine's own message is dropped here, as it is for Decryption below.
            raise_with(rng_error_type, "CSPRNG not available");
            return;
        case ErrorKind::Decapsulation:
            raise_with(decapsulation_error_type, error.message);
            return;
        case ErrorKind::Decryption:
            raise_with(decryption_error_type, "AES-GCM authentication tag verification failed");
            return;
        // This kind has no class of its own and is raised as plain KorvixError with a prefix: a
        // message "bad length" becomes "base64 decode error: bad length".
        case ErrorKind::Base64Decode: {
            PyRef type(korvix_error_type());
            if (!type) return;
            PyRef text(PyUnicode_FromFormat("base64 decode error: %s", error.message));
            if (!text) {
                result_creation_failed();
                return;
            }
            PyErr_SetObject(type.get(), text.get());
            return;
        }
        case ErrorKind::KeySerialization:
            raise_with(key_serialization_error_type, error.message);
            return;
        case ErrorKind::InternalFault:
            raise_internal_fault(error.message);
            return;
    }
    // Reached only when kind matches no case above. Every path must leave an exception set,
    // because callers return null afterwards and CPython turns null without an exception into
    // SystemError.
    raise_internal_fault("unknown engine error kind");
}

PyObject* result_creation_failed() noexcept {
    // Reporting the pending error as unraisable also clears it, so the original cause, such as a
    // MemoryError, is still shown before InternalFault takes its place.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    raise_internal_fault("failed to build a Python result object");
    return nullptr;
}

}  // namespace korvix::py
