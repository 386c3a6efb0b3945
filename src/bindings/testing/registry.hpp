// Byte helpers of the private test module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

namespace korvix::testing {

// Byte view of a bytes object (no copy); false with TypeError set otherwise.
inline bool bytes_view(PyObject* o, std::span<const std::uint8_t>* out) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (!PyBytes_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "expected bytes");
        return false;
    }
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
    *out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p),
                                         static_cast<std::size_t>(n));
    return true;
}

inline PyObject* to_bytes(std::span<const std::uint8_t> s) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data()),
                                     static_cast<Py_ssize_t>(s.size()));
}

}  // namespace korvix::testing
