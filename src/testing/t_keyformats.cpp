// Key formats for the test suite: Base64, public-key text, armour, JSON and
// secret-key wrapping, called on bytes objects.
#include <string_view>

#include "base64.hpp"
#include "testing/registry.hpp"

namespace {

using korvix::testing::bytes_view;
using korvix::testing::to_bytes;

// Views the same bytes without copying. The length travels with the view, so zero bytes are kept
// and no terminator is needed; the source must outlive it.
std::string_view as_text(std::span<const std::uint8_t> s) {
    return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Copies the text into a new bytes object, so it may be given a temporary, which lives until the
// full call expression ends.
PyObject* text_to_bytes(std::string_view t) {
    return PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}

// Parses exactly one bytes argument.
bool one_bytes_arg(PyObject* args, std::span<const std::uint8_t>* out) {
    PyObject* o = nullptr;
    if (!PyArg_ParseTuple(args, "O", &o)) return false;
    return bytes_view(o, out);
}

// Keeps two outcomes apart: no value becomes None, while an empty vector becomes b"". A rejected
// text is therefore not an exception.
PyObject* optional_bytes(const std::optional<std::vector<std::uint8_t>>& v) {
    if (!v) Py_RETURN_NONE;
    return to_bytes(*v);
}

PyObject* t_base64_url_encode(PyObject*, PyObject* args) {
    std::span<const std::uint8_t> in;
    if (!one_bytes_arg(args, &in)) return nullptr;
    return text_to_bytes(korvix::base64_url_encode(in));
}

// Takes a count instead of data, so a test can compare the predicted length with the real output
// of the encoder.
PyObject* t_base64_url_encoded_size(PyObject*, PyObject* args) {
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
    return PyLong_FromSize_t(korvix::base64_url_encoded_size(static_cast<std::size_t>(n)));
}

// Null is returned only for a Python error, such as a wrong argument; text the decoder refuses
// comes back as None.
PyObject* t_base64_url_decode(PyObject*, PyObject* args) {
    std::span<const std::uint8_t> in;
    if (!one_bytes_arg(args, &in)) return nullptr;
    return optional_bytes(korvix::base64_url_decode(as_text(in)));
}

PyObject* t_base64_std_encode(PyObject*, PyObject* args) {
    std::span<const std::uint8_t> in;
    if (!one_bytes_arg(args, &in)) return nullptr;
    return text_to_bytes(korvix::base64_std_encode(in));
}

PyObject* t_base64_std_decode(PyObject*, PyObject* args) {
    std::span<const std::uint8_t> in;
    if (!one_bytes_arg(args, &in)) return nullptr;
    return optional_bytes(korvix::base64_std_decode(as_text(in)));
}

// Each entry uses METH_VARARGS because the functions unpack a tuple, even for a single argument.
korvix::testing::TestingRegistrar reg{
    {"base64_url_encode", t_base64_url_encode, METH_VARARGS, "bytes -> URL-safe text (bytes)"},
    {"base64_url_encoded_size", t_base64_url_encoded_size, METH_VARARGS, "n -> text length"},
    {"base64_url_decode", t_base64_url_decode, METH_VARARGS, "bytes text -> bytes or None"},
    {"base64_std_encode", t_base64_std_encode, METH_VARARGS, "bytes -> standard text (bytes)"},
    {"base64_std_decode", t_base64_std_decode, METH_VARARGS, "bytes text -> bytes or None"},
};

}  // namespace
