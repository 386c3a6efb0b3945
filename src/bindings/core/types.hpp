// The module's classes: SecurityLevel and KeyPair.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/common/locks.hpp"
#include "mlkem/kem.hpp"
#include "mlkem/params.hpp"

namespace korvix::py {

// New reference to the SecurityLevel class (created on first use, with its
// three members), or null with an exception set.
PyObject* security_level_type() noexcept;
// New reference to the shared member object of a level.
PyObject* security_level_member(SecurityLevel level) noexcept;
// Reads the value of a SecurityLevel instance under a shared claim. False
// without an exception when obj is not a SecurityLevel; false with one set
// when the claim fails.
bool security_level_value(PyObject* obj, std::uint16_t* value) noexcept;
// Argument conversion: SecurityLevel members only; null (omitted) gives the
// default ML_KEM_768. False with the exception set and noted.
bool convert_level(PyObject* obj, const char* param, SecurityLevel* out) noexcept;

struct KeyPairObject {
    PyObject_HEAD BorrowFlag borrow;
    KeyPairBytes keys;
    SecurityLevel level;
};

// New reference to the KeyPair class, or null with an exception set.
PyObject* keypair_type() noexcept;
// New KeyPair taking over the engine's buffers (no copy). On failure the
// interpreter's error is set and the buffers are released (secret wiped).
PyObject* keypair_new(KeyPairBytes&& keys, SecurityLevel level) noexcept;

// Flags every class of the module shares: not instantiable from Python, not
// subclassable, no __dict__, no GC.
inline constexpr unsigned kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Allocates an instance of a module class (exception set on failure).
PyObject* alloc_instance(PyObject* type) noexcept;
// Frees an instance whose fields are already destroyed, and drops the
// reference to its type that every instance of a heap type owns.
void free_instance(PyObject* self) noexcept;

// Creates a class from its spec into a process-wide write-once cell on first
// use (running `init` once) and returns a new reference to it.
PyObject* type_cell(PyObject** cell, PyType_Spec* spec, int (*init)(PyObject*) noexcept) noexcept;

}  // namespace korvix::py
