// Positional-only arguments of the private entry points that korvix.xwing
// and korvix.hpke call (their Python faces bind names and defaults): each is
// a bytes-like buffer, or None where "absent" is allowed (an empty view).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"

namespace korvix::py {

// TypeError unless exactly `expected` positional arguments were given.
bool expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept;

// A buffer argument; None gives an empty view when allow_none.
bool optional_buffer(PyObject* obj, const char* param, bool allow_none, BufferView* out) noexcept;

// An int argument in [0, 0xFFFF] (a registry id), TypeError otherwise.
bool convert_id(PyObject* obj, const char* param, std::uint32_t* out) noexcept;

}  // namespace korvix::py
