/*
 * Argument checks that report failure as false with a Python exception set, so an entry point can
 * chain them and return null at the first false.
 */
#include "native/positional.hpp"

#include "bindings/errors.hpp"

namespace korvix::py {

bool expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

bool optional_buffer(PyObject* obj, const char* param, bool allow_none, BufferView* out) noexcept {
    // None leaves *out untouched, so the caller must pass a fresh, empty view.
    if (allow_none && obj == Py_None) return true;
    return convert_buffer(obj, param, out);
}

bool convert_id(PyObject* obj, const char* param, std::uint32_t* out) noexcept {
    if (!convert_u32(obj, param, out)) return false;
    if (*out > 0xFFFF) {
        raise_with(invalid_parameter_error_type, "an HPKE algorithm id is at most 0xFFFF");
        return false;
    }
    return true;
}

}  // namespace korvix::py
