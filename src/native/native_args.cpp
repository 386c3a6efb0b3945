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
    if (v == -1 && PyErr_Occurred()) {
        add_processing_note(param);
        return false;
    }
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
        PyRef type(invalid_parameter_error_type());
        if (!type) return false;
        PyErr_Format(type.get(), "%s must be between 0 and %zu", param, max);
        return false;
    }
    *out = static_cast<std::size_t>(v);
    return true;
}

bool convert_writable_buffer(PyObject* obj, const char* param, WritableBuffer* out) noexcept {
    if (out->held_) {
        PyBuffer_Release(&out->buffer_);
        out->held_ = false;
    }
    if (PyObject_GetBuffer(obj, &out->buffer_, PyBUF_WRITABLE) < 0) {
        add_processing_note(param);
        return false;
    }
    out->held_ = true;
    return true;
}

bool check_output_size(const WritableBuffer& buf, const char* param, std::size_t size) noexcept {
    if (buf.size() == size) return true;
    PyRef type(invalid_parameter_error_type());
    if (type) PyErr_Format(type.get(), "%s must be %zu bytes, not %zu", param, size, buf.size());
    return false;
}

}  // namespace korvix::py
