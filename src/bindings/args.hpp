// Argument binding for the fast-call convention and the conversions of the
// parameter kinds both extension modules share (byte string, bytes-like
// buffer, text, index integer). The core's SecurityLevel is in types.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvix::py {

// A read-only view of a bytes argument's buffer.
using Bytes = std::span<const std::uint8_t>;

// A callable's parameters: the first `positional` of them positional-or-
// keyword, the rest keyword-only; the first `required` of them required.
// `display` is "name()" or "Class.name()" for messages.
struct Signature {
    const char* display;
    const char* const* names;
    std::size_t count;
    std::size_t required;
    std::size_t positional = static_cast<std::size_t>(-1);  // default: all of them
};

inline constexpr std::size_t kMaxParams = 4;

// Binds positional then keyword arguments into out[0..count) as borrowed
// references (null for an omitted optional). False with TypeError set.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) noexcept;

// Adds the note "while processing '<param>'" to the pending exception.
void add_processing_note(const char* param) noexcept;

// Sets TypeError "'<type>' object is not an instance of '<expected>'".
void raise_wrong_type(PyObject* obj, const char* expected) noexcept;

// Conversions. Each returns false with the exception set and noted.
// bytes and subclasses only; the buffer is viewed in place.
bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>* out) noexcept;
// Any object exporting a C-contiguous buffer (bytes, bytearray, memoryview,
// array...), viewed in place; the export is held until `out` is destroyed, so
// the exporter cannot resize or free it meanwhile (a bytearray can still be
// written by another thread while the lock is released: an engine function
// fed such a view must not read a byte twice where that matters).
class BufferView;
bool convert_buffer(PyObject* obj, const char* param, BufferView* out) noexcept;
// str and subclasses only; UTF-8 view (cached by the str object).
bool convert_text(PyObject* obj, const char* param, std::string_view* out) noexcept;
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

class BufferView {
public:
    BufferView() noexcept = default;
    ~BufferView() {
        if (held_) PyBuffer_Release(&buffer_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    std::span<const std::uint8_t> span() const noexcept {
        if (!held_) return {};
        return {static_cast<const std::uint8_t*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    }
    std::size_t size() const noexcept { return held_ ? static_cast<std::size_t>(buffer_.len) : 0; }

private:
    friend bool convert_buffer(PyObject* obj, const char* param, BufferView* out) noexcept;
    Py_buffer buffer_{};
    bool held_ = false;
};

}  // namespace korvix::py

// Casts a fast-call-with-keywords function to the PyCFunction slot type.
#define KORVIX_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
