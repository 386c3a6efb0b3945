// Positional-only arguments of the private entry points of _korvix_native
// (korvix.xwing, korvix.hpke, korvix.transit and korvix.files call them; their
// Python faces bind names and defaults), beside the keyword binding and the
// shared conversions of args.hpp: buffers (None where "absent" is allowed: an
// empty view), writable buffers, lengths, levels as plain integers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bindings/common/args.hpp"
#include "bindings/common/gil.hpp"
#include "mlkem/params.hpp"

namespace korvix::py {

// TypeError unless exactly `expected` positional arguments were given.
bool expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept;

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
