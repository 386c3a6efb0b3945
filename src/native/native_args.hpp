// Conversions and the lock policy of the _korvix_native functions (beside
// the shared ones of bindings/args.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "bindings/args.hpp"
#include "bindings/gil.hpp"
#include "mlkem/params.hpp"

namespace korvix::py {

// Work on at least this many bytes runs with the interpreter lock released;
// below it, releasing and taking the lock again costs more than it frees.
inline constexpr std::size_t kReleaseGilFrom = 4096;

// Runs f() without the lock when it is given at least kReleaseGilFrom bytes
// (f touches no Python object either way).
template <class F>
auto maybe_without_gil(std::size_t work_bytes, F&& f) noexcept -> decltype(f()) {
    if (work_bytes >= kReleaseGilFrom) return without_gil(std::forward<F>(f));
    return std::forward<F>(f)();
}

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
