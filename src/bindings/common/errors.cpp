// The one conversion from engine errors to exceptions, shared by both
// extension modules.
#include "bindings/common/errors.hpp"

#include "bindings/common/py_ref.hpp"

namespace korvix::py {

// Raises the module class from `accessor` with `message` as its one argument.
void raise_with(PyObject* (*accessor)() noexcept, const char* message) noexcept {
    PyRef type(accessor());
    if (!type) return;  // creation failed; its error is pending
    PyErr_SetString(type.get(), message);
}

void raise_internal_fault(const char* message) noexcept { raise_with(internal_fault_type, message); }

void raise_engine_error(const Error& error) noexcept {
    switch (error.kind) {
        case ErrorKind::InvalidParameter: raise_with(invalid_parameter_error_type, error.message); return;
        case ErrorKind::Rng: raise_with(rng_error_type, "CSPRNG not available"); return;
        case ErrorKind::Decapsulation: raise_with(decapsulation_error_type, error.message); return;
        case ErrorKind::Decryption:
            // The core's AES-GCM errors carry no text; other AEADs name themselves.
            raise_with(decryption_error_type,
                       error.message != nullptr ? error.message : "AES-GCM authentication tag verification failed");
            return;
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
        case ErrorKind::KeySerialization: raise_with(key_serialization_error_type, error.message); return;
        case ErrorKind::InternalFault: raise_internal_fault(error.message); return;
    }
    raise_internal_fault("unknown engine error kind");
}

PyObject* result_creation_failed() noexcept {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    raise_internal_fault("failed to build a Python result object");
    return nullptr;
}

}  // namespace korvix::py
