/*
 * Checks integers and buffer sizes that come from Python before native code relies on them. Each
 * function returns true on success and otherwise false, leaving the exception for the caller to
 * pass on. Where an error type has to be fetched first, a failed fetch skips the formatting.
 */
#include "native/native_args.hpp"

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"

namespace korvix::py {

bool convert_length(PyObject* obj, const char* param, std::size_t max, std::size_t* out) noexcept {
    PyRef index(PyNumber_Index(obj));
    if (!index) {
        add_processing_note(param);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a valid result, so only a pending exception marks failure; a real -1 goes on to
    // the range check.
    if (v == -1 && PyErr_Occurred()) {
        add_processing_note(param);
        return false;
    }
    // An integer too big for long long sets overflow without raising, so it is caught here. The
    // sign test must precede the unsigned cast.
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
