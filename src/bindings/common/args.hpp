// Argument binding for the fast-call convention and the conversions of the
// parameter kinds the modules share (byte string, bytes-like buffer, writable
// buffer, text, index integer, length, level value). The core's public
// entry points bind names and defaults (Signature); the private entry points
// of _korvix_native, whose Python faces bind those, take positional
// arguments only (bind_positional). Both refuse with the same texts. The
// core's SecurityLevel class is in core/types.hpp.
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
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out) noexcept;

// The positional-only form, for METH_FASTCALL entry points that read args
// directly: TypeError, worded as bind_arguments words it, unless exactly
// `count` arguments were given. `display` as in Signature.
bool bind_positional(const char* display, Py_ssize_t nargs, std::size_t count) noexcept;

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
template <class Byte, int Flags>
class HeldBuffer;
using BufferView = HeldBuffer<const std::uint8_t, PyBUF_SIMPLE>;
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
// New uninitialised bytes object of n bytes and a writable view of it. In
// the size window [kHugePagesFrom, kHugePagesTo] the kernel is asked to back
// it with huge pages, so the engine's first writes fault once per 2 MiB
// instead of once per 4 KiB page.
PyObject* new_bytes(std::size_t n, std::span<std::uint8_t>* view) noexcept;

// Allocations from 32 MiB up always get fresh pages of their own (glibc's
// malloc maps them afresh, and unmaps them when freed); smaller ones mostly
// reuse heap pages that are already in place, with nothing to gain.
inline constexpr std::size_t kHugePagesFrom = std::size_t{32} << 20;
// Above 256 MiB the advice measured slower on a virtual machine whose guest
// hands freed 2 MiB blocks back to the host (virtio-balloon free page
// reporting): that many fresh huge pages then cost the host a fault for each
// of its own pages, which the guest's 4 KiB pages, recycled from its free
// lists, mostly avoid (1 GiB copy: 0.2 against 0.4 GB/s; 64-256 MiB: 1.5 to
// 3x faster with the advice).
inline constexpr std::size_t kHugePagesTo = std::size_t{256} << 20;

// A buffer export held until destruction: read-only views (BufferView) and
// a caller's writable buffers (PyBUF_WRITABLE) alike.
template <class Byte, int Flags>
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    ~HeldBuffer() { release(); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    std::span<Byte> span() const noexcept {
        if (!held_) return {};
        return {static_cast<Byte*>(buffer_.buf), static_cast<std::size_t>(buffer_.len)};
    }
    std::size_t size() const noexcept { return held_ ? static_cast<std::size_t>(buffer_.len) : 0; }

    // Takes obj's buffer, dropping one held before: false, with the
    // interpreter's error noted with `param`, when obj exports none of this kind.
    bool hold(PyObject* obj, const char* param) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &buffer_, Flags) < 0) {
            add_processing_note(param);
            return false;
        }
        held_ = true;
        return true;
    }

private:
    void release() noexcept {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }
    Py_buffer buffer_{};
    bool held_ = false;
};

// A buffer argument; None gives an empty view when allow_none.
bool optional_buffer(PyObject* obj, const char* param, bool allow_none, BufferView* out) noexcept;

// An int argument in [0, 0xFFFF] (a registry id), TypeError otherwise.
bool convert_id(PyObject* obj, const char* param, std::uint32_t* out) noexcept;

// An index integer in [0, max]: TypeError for a non-integer,
// InvalidParameterError for one out of range (negative or above max).
bool convert_length(PyObject* obj, const char* param, std::size_t max, std::size_t* out) noexcept;

// A caller's writable, contiguous buffer (bytearray, writable memoryview,
// array, mmap ...), held from conversion to the end of the call: while it is
// held the exporter cannot resize or free it, even with the lock released.
using WritableBuffer = HeldBuffer<std::uint8_t, PyBUF_WRITABLE>;

// The interpreter's TypeError for an object without a writable contiguous
// buffer (bytes, str, a read-only memoryview ...), with the parameter named.
inline bool convert_writable_buffer(PyObject* obj, const char* param, WritableBuffer* out) noexcept {
    return out->hold(obj, param);
}

// A SecurityLevel's value (512, 768 or 1024), as korvix's Python modules pass
// it: TypeError for a non-integer, InvalidParameterError for another value.
bool convert_level_value(PyObject* obj, const char* param, SecurityLevel* out) noexcept;

// The output buffer `param` must be exactly `size` bytes: else false with
// InvalidParameterError "<param> must be <size> bytes".
bool check_output_size(const WritableBuffer& buf, const char* param, std::size_t size) noexcept;

// True when the two ranges share no byte (an empty range overlaps nothing).
inline bool disjoint(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
    return a.empty() || b.empty() || a0 + a.size() <= b0 || b0 + b.size() <= a0;
}

}  // namespace korvix::py

// Casts a fast-call function (with keywords or without) to the PyCFunction slot type.
#define KORVIX_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
