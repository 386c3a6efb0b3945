/*
 * Checks and converts single arguments, reporting failure as false with a Python exception
 * pending. The integer helpers first turn the object into a number and then test its value,
 * raising InvalidParameterError when that is out of range. Nothing is kept between calls; results
 * go out through the caller's pointers.
 */
#include "bindings/common/positional.hpp"

#include "bindings/common/errors.hpp"
#include "bindings/common/py_ref.hpp"

namespace korvix::py {

bool expect_args(const char* name, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments (%zd given)", name, expected, nargs);
    return false;
}

bool optional_buffer(PyObject* obj, const char* param, bool allow_none, BufferView* out) noexcept {
    // None leaves *out untouched, so the view is empty only if the caller passed in a fresh one.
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

bool convert_length(PyObject* obj, const char* param, std::size_t max, std::size_t* out) noexcept {
    PyRef index(PyNumber_Index(obj));
    if (!index) {
        add_processing_note(param);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legal conversion result and the value returned on overflow, so only a pending
    // exception marks a real failure.
    if (v == -1 && PyErr_Occurred()) {
        add_processing_note(param);
        return false;
    }
    // The sign is tested before the cast, which would turn -1 into a huge unsigned value. With max
    // 10, an argument of 2**70 sets overflow to 1 and is refused here too.
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
        PyRef type(invalid_parameter_error_type());
        if (!type) return false;
        PyErr_Format(type.get(), "%s must be between 0 and %zu", param, max);
        return false;
    }
    *out = static_cast<std::size_t>(v);
    return true;
}

bool convert_level_value(PyObject* obj, const char* param, SecurityLevel* out) noexcept {
    std::uint32_t value = 0;
    if (!convert_u32(obj, param, &value)) return false;
    if (level_from_value(value, out)) return true;
    PyRef type(invalid_parameter_error_type());
    // If the class could not be had, the error from that attempt stays pending instead.
    if (type) PyErr_Format(type.get(), "%s must be 512, 768 or 1024", param);
    return false;
}

bool check_output_size(const WritableBuffer& buf, const char* param, std::size_t size) noexcept {
    if (buf.size() == size) return true;
    PyRef type(invalid_parameter_error_type());
    if (type) PyErr_Format(type.get(), "%s must be %zu bytes, not %zu", param, size, buf.size());
    return false;
}

}  // namespace korvix::py
