// The exception classes and the one conversion from engine errors, shared by
// both extension modules.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "base/result.hpp"

namespace korvix::py {

// Accessors return a new reference to the class, or null on failure. The core
// module creates the classes on first use in the process, base class first
// (core/exception_classes.cpp); the second module takes the very same
// objects from _korvix_core (native/exception_classes.cpp).
PyObject* korvix_error_type() noexcept;
PyObject* decapsulation_error_type() noexcept;
PyObject* decryption_error_type() noexcept;
PyObject* invalid_parameter_error_type() noexcept;
PyObject* rng_error_type() noexcept;
PyObject* key_serialization_error_type() noexcept;
// Raised for a broken internal invariant; derives from BaseException only and
// is not part of the module's names.
PyObject* internal_fault_type() noexcept;

// Sets the pending Python exception for an engine error. Lock held.
void raise_engine_error(const Error& error) noexcept;

// raise_engine_error, then null: `return fail(result.error());`.
inline PyObject* fail(const Error& error) noexcept {
    raise_engine_error(error);
    return nullptr;
}

// Raises the class that `accessor` returns with `message` (for the few
// messages the bindings choose themselves).
void raise_with(PyObject* (*accessor)() noexcept, const char* message) noexcept;

// Raises the internal-fault exception with `message`.
void raise_internal_fault(const char* message) noexcept;

// A Python result object could not be built: hand the pending error to the
// unraisable hook and raise the internal fault instead. Always returns null.
PyObject* result_creation_failed() noexcept;

}  // namespace korvix::py
