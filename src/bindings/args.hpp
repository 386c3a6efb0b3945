// Argument binding for the fast-call convention and the conversions of the
// module's parameter kinds (byte string, text, level, index integer).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mlkem/params.hpp"

namespace korvix::py {

// A read-only view of a bytes argument's buffer.
using Bytes = std::span<const std::uint8_t>;

// A callable's parameters: all positional-or-keyword, the first `required`
// of them required. `display` is "name()" or "Class.name()" for messages.
struct Signature {
    const char* display;
    const char* const* names;
    std::size_t count;
    std::size_t required;
};

inline constexpr std::size_t kMaxParams = 4;

// Binds positional then keyword arguments into out[0..count) as borrowed
// references (null for an omitted optional). False with TypeError set.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) noexcept;

// Adds the note "while processing '<param>'" to the pending exception.
void add_processing_note(const char* param) noexcept;

// Conversions. Each returns false with the exception set and noted.
// bytes and subclasses only; the buffer is viewed in place.
bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>* out) noexcept;
// str and subclasses only; UTF-8 view (cached by the str object).
bool convert_text(PyObject* obj, const char* param, std::string_view* out) noexcept;
// SecurityLevel members only; null (omitted) gives the default ML_KEM_768.
bool convert_level(PyObject* obj, const char* param, SecurityLevel* out) noexcept;
// Any index integer, read as unsigned 64-bit, which must then fit 32 bits.
bool convert_u32(PyObject* obj, const char* param, std::uint32_t* out) noexcept;

// New bytes object holding a copy of data (internal fault on failure).
PyObject* bytes_from(std::span<const std::uint8_t> data) noexcept;
// New str from UTF-8 text (internal fault on failure).
PyObject* str_from(std::string_view text) noexcept;
// New tuple (a, b) or (a, b, c) of borrowed items (internal fault on failure).
PyObject* tuple_of(PyObject* a, PyObject* b, PyObject* c = nullptr) noexcept;
// New uninitialised bytes object of n bytes and a writable view of it.
PyObject* new_bytes(std::size_t n, std::span<std::uint8_t>* view) noexcept;

}  // namespace korvix::py

// Casts a fast-call-with-keywords function to the PyCFunction slot type.
#define KORVIX_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
