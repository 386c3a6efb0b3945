// Conversions and the lock policy of the _korvix_native functions (beside
// the shared ones of bindings/args.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

#include "bindings/gil.hpp"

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

}  // namespace korvix::py
