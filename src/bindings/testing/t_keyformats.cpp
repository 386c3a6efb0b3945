// Key formats for the test suite: Base64, public-key text, armour, JSON and
// secret-key wrapping, called on bytes objects. Engine results reach Python as
// (True, value) or (False, kind name, message or None).
#include <string_view>
#include <type_traits>

#include "base64.hpp"
#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "key_text.hpp"
#include "key_wrap.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using Bytes = std::span<const std::uint8_t>;

// A view of the same memory, with no copy and no UTF-8 check. It is valid only as long as the
// Python object behind s.
std::string_view as_text(Bytes s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// --- results to Python -------------------------------------------------------

const char* kind_name(korvix::ErrorKind k) {
    // There is no default case, so compilers that warn about unhandled enumerators can point at a
    // kind added later. Until it gets a case, it shows up in Python as "?".
    switch (k) {
        case korvix::ErrorKind::InvalidParameter: return "InvalidParameter";
        case korvix::ErrorKind::Rng: return "Rng";
        case korvix::ErrorKind::Decapsulation: return "Decapsulation";
        case korvix::ErrorKind::Decryption: return "Decryption";
        case korvix::ErrorKind::Base64Decode: return "Base64Decode";
        case korvix::ErrorKind::KeySerialization: return "KeySerialization";
        case korvix::ErrorKind::InternalFault: return "InternalFault";
    }
    return "?";
}

// Text goes back as bytes, not str, so no decoding takes place and tests compare the exact output.
PyObject* to_py(std::string_view t) { return PyBytes_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())); }
PyObject* to_py(const std::vector<std::uint8_t>& v) { return bytes_from(v); }
// The key and its level index as a pair; N hands the new bytes object over to the tuple.
PyObject* to_py(const korvix::PublicKeyAndLevel& k) {
    return Py_BuildValue("(Ni)", bytes_from(k.public_key), static_cast<int>(k.level));
}
PyObject* to_py(const std::optional<std::vector<std::uint8_t>>& v) {
    // Only an absent value becomes None. An empty vector is a successful decode and comes back as
    // b"".
    if (!v) Py_RETURN_NONE;
    return bytes_from(*v);
}

PyObject* to_py(const korvix::UnwrappedKey& k) {
    return Py_BuildValue("(Ni)", bytes_from(k.secret_key.span()), static_cast<int>(k.level));
}

// This template has to stay below the other to_py overloads. Its inner call finds them by ordinary
// lookup at this point only: argument-dependent lookup searches the namespaces of the value's
// type, such as std or korvix, and not this unnamed one.
template <class T>
PyObject* to_py(const korvix::Result<T>& r) {
    if (!r) {
        const korvix::Error& e = r.error();
        // O adds a reference to the shared False and None objects, which the tuple then owns. An
        // error without a message gives None in third place, so the failure tuple has three items
        // either way.
        if (e.message == nullptr) return Py_BuildValue("(OsO)", Py_False, kind_name(e.kind), Py_None);
        return Py_BuildValue("(Oss)", Py_False, kind_name(e.kind), e.message);
    }
    PyObject* value = to_py(r.value());
    if (value == nullptr) return nullptr;
    // N passes on the reference held by value, while O takes a new one on True. Using O for value
    // would leak it.
    return Py_BuildValue("(ON)", Py_True, value);
}

// --- arguments ---------------------------------------------------------------

// Parses `count` bytes arguments into views (at most 3).
bool bytes_args(PyObject* args, std::initializer_list<Bytes*> out) {
    PyObject* o[3] = {nullptr, nullptr, nullptr};
    // Minimum and maximum are both the number of views, so a missing or extra argument raises
    // TypeError. All three slots are passed every time, but only as many as the maximum are
    // filled.
    if (!PyArg_UnpackTuple(args, "args", static_cast<Py_ssize_t>(out.size()), static_cast<Py_ssize_t>(out.size()),
                           &o[0], &o[1], &o[2]))
        return false;
    std::size_t i = 0;
    for (Bytes* view : out) {
        // Views are filled in the order of the braces at the call, which must therefore match the
        // Python argument order.
        if (!convert_bytes(o[i++], "data", view)) return false;
    }
    return true;
}

// (bytes, level index 0..2) arguments.
bool bytes_and_level(PyObject* args, Bytes* data, korvix::SecurityLevel* level) {
    PyObject* o = nullptr;
    int l = 0;
    if (!PyArg_ParseTuple(args, "Oi", &o, &l) || !convert_bytes(o, "data", data)) return false;
    // Checked before the cast, which relies on the enumerators being numbered by position from 0
    // to 2.
    if (l < 0 || l > 2) {
        PyErr_SetString(PyExc_ValueError, "level index must be 0, 1 or 2");
        return false;
    }
    *level = static_cast<korvix::SecurityLevel>(l);
    return true;
}

// --- wrappers ----------------------------------------------------------------

// One bytes argument, passed to Fn as bytes or as text, whichever Fn takes.
template <auto Fn>
PyObject* unary(PyObject*, PyObject* args) {
    Bytes in;
    if (!bytes_args(args, {&in})) return nullptr;
    // Decided at compile time for each engine function, so one wrapper serves encoders that take
    // bytes and decoders that take text. Fn is a template argument because a PyCFunction has no
    // room for a function pointer of its own; each table row gets its own instance.
    if constexpr (std::is_invocable_v<decltype(Fn), std::string_view>) {
        return to_py(Fn(as_text(in)));
    } else {
        return to_py(Fn(in));
    }
}

// (text, level) arguments.
template <auto Fn>
PyObject* text_and_level(PyObject*, PyObject* args) {
    Bytes in;
    korvix::SecurityLevel level{};
    if (!bytes_and_level(args, &in, &level)) return nullptr;
    // Passing a Result picks the to_py template, so a rejected text comes back as a False tuple
    // and not as an exception. Exceptions are left for badly formed arguments.
    return to_py(Fn(as_text(in), level));
}

PyObject* t_base64_url_encoded_size(PyObject*, PyObject* args) {
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
    // Takes a length instead of data, so a test can compare the predicted size with the length of
    // a real encoding.
    return PyLong_FromSize_t(korvix::base64_url_encoded_size(static_cast<std::size_t>(n)));
}

PyObject* t_armor_encode(PyObject*, PyObject* args) {
    Bytes begin, end, data;
    if (!bytes_args(args, {&begin, &end, &data})) return nullptr;
    // The two markers are viewed as text and the payload stays binary.
    return to_py(korvix::armor_encode(as_text(begin), as_text(end), data));
}

PyObject* t_armor_decode(PyObject*, PyObject* args) {
    PyObject *t = nullptr, *b = nullptr, *e = nullptr;
    const char* message = nullptr;
    Bytes text, begin, end;
    // Parsed by hand because the fourth argument is a C string, which bytes_args cannot deliver.
    // The s format also refuses a str with an embedded null character.
    if (!PyArg_ParseTuple(args, "OOOs", &t, &b, &e, &message) || !convert_bytes(t, "text", &text) ||
        !convert_bytes(b, "begin", &begin) || !convert_bytes(e, "end", &end))
        return nullptr;
    // `message` lives in the str argument, which outlives this call.
    return to_py(korvix::armor_decode(as_text(text), as_text(begin), as_text(end), message));
}

PyObject* t_public_key_to_json(PyObject*, PyObject* args) {
    Bytes key;
    korvix::SecurityLevel level{};
    if (!bytes_and_level(args, &key, &level)) return nullptr;
    // The key comes before the level, both for the engine and in the Python call.
    return to_py(korvix::public_key_to_json(key, level));
}

PyObject* t_extract_json_string(PyObject*, PyObject* args) {
    Bytes text, name;
    if (!bytes_args(args, {&text, &name})) return nullptr;
    // Both the document and the member name arrive as bytes, so a test can also pass text that is
    // not valid UTF-8.
    return to_py(korvix::extract_json_string(as_text(text), as_text(name)));
}

PyObject* t_hmac_sha3_256(PyObject*, PyObject* args) {
    Bytes key, msg;
    if (!bytes_args(args, {&key, &msg})) return nullptr;
    std::uint8_t mac[32];
    // HMAC accepts a key of any length, so neither argument has a size check.
    korvix::hmac_sha3_256(key, msg, mac);
    return bytes_from(mac);
}

// Checks a fixed-size argument; false with ValueError set otherwise.
bool exact_size(Bytes b, std::size_t n, const char* what) {
    if (b.size() == n) return true;
    // For a 15-byte salt the message reads "salt must be 16 bytes".
    PyErr_Format(PyExc_ValueError, "%s must be %zu bytes", what, n);
    return false;
}

PyObject* t_derive_wrap_key(PyObject*, PyObject* args) {
    Bytes password, salt;
    // The size check has to come before first<kWrapSaltSize>(), which requires that many bytes.
    // The password may have any length.
    if (!bytes_args(args, {&password, &salt}) || !exact_size(salt, korvix::kWrapSaltSize, "salt")) return nullptr;
    std::uint8_t key[32];
    korvix::derive_wrap_key(password, salt.first<korvix::kWrapSaltSize>(), key);
    return bytes_from(key);
}

PyObject* t_wrap_secret_key(PyObject*, PyObject* args) {
    PyObject *k = nullptr, *p = nullptr, *s = nullptr, *n = nullptr;
    int l = 0;
    Bytes key, password, salt, nonce;
    // Five arguments, one of them an int, are more than bytes_args can take, so the whole chain is
    // written out. Salt and nonce come from the caller, which lets a test fix them; both sizes are
    // checked before the first<>() calls below.
    if (!PyArg_ParseTuple(args, "OiOOO", &k, &l, &p, &s, &n) || !convert_bytes(k, "key", &key) ||
        !convert_bytes(p, "password", &password) || !convert_bytes(s, "salt", &salt) ||
        !convert_bytes(n, "nonce", &nonce) || !exact_size(salt, korvix::kWrapSaltSize, "salt") ||
        !exact_size(nonce, korvix::kWrapNonceSize, "nonce"))
        return nullptr;
    // The same rule as in bytes_and_level, repeated because that helper handles only a
    // two-argument call.
    if (l < 0 || l > 2) {
        PyErr_SetString(PyExc_ValueError, "level index must be 0, 1 or 2");
        return nullptr;
    }
    return to_py(korvix::wrap_secret_key(key, static_cast<korvix::SecurityLevel>(l), password,
                                         salt.first<korvix::kWrapSaltSize>(), nonce.first<korvix::kWrapNonceSize>()));
}

PyObject* t_unwrap_secret_key(PyObject*, PyObject* args) {
    Bytes blob, password;
    if (!bytes_args(args, {&blob, &password})) return nullptr;
    // No level is passed in: it comes back next to the secret key through the UnwrappedKey
    // overload of to_py.
    return to_py(korvix::unwrap_secret_key(blob, password));
}

// The cast selects the signature with bytes in and a string out, since a name with several
// overloads cannot be used as a template argument by itself.
constexpr auto kUrlEncode = static_cast<std::string (*)(Bytes)>(&korvix::base64_url_encode);

// Rows built on unary or text_and_level need no function of their own; a new engine function of
// either shape takes one line here.
PyMethodDef g_methods[] = {
    {"base64_url_encode", unary<kUrlEncode>, METH_VARARGS, "bytes -> URL-safe text"},
    {"base64_url_encoded_size", t_base64_url_encoded_size, METH_VARARGS, "n -> text length"},
    {"base64_url_decode", unary<&korvix::base64_url_decode>, METH_VARARGS, "text -> bytes|None"},
    {"base64_std_encode", unary<&korvix::base64_std_encode>, METH_VARARGS, "bytes -> text"},
    {"base64_std_decode", unary<&korvix::base64_std_decode>, METH_VARARGS, "text -> bytes|None"},
    {"remove_whitespace", unary<&korvix::remove_whitespace>, METH_VARARGS, "UTF-8 -> UTF-8"},
    {"trim_whitespace", unary<&korvix::trim_whitespace>, METH_VARARGS, "UTF-8 -> UTF-8"},
    {"wrap_base64_lines", unary<&korvix::wrap_base64_lines>, METH_VARARGS, "text -> text"},
    {"armor_encode", t_armor_encode, METH_VARARGS, "(begin, end, data) -> text"},
    {"armor_decode", t_armor_decode, METH_VARARGS, "(text, begin, end, message) -> result"},
    {"encode_public_key_b64", unary<&korvix::encode_public_key_b64>, METH_VARARGS, "key -> text"},
    {"decode_public_key_b64", text_and_level<&korvix::decode_public_key_b64>, METH_VARARGS, "(text, level) -> result"},
    {"public_key_pem", unary<&korvix::public_key_pem>, METH_VARARGS, "key -> text"},
    {"load_public_key_pem", text_and_level<&korvix::load_public_key_pem>, METH_VARARGS, "(text, level) -> result"},
    {"public_key_to_json", t_public_key_to_json, METH_VARARGS, "(key, level) -> text"},
    {"extract_json_string", t_extract_json_string, METH_VARARGS, "(text, name) -> result"},
    {"public_key_from_json", unary<&korvix::public_key_from_json>, METH_VARARGS, "text -> result"},
    {"hmac_sha3_256", t_hmac_sha3_256, METH_VARARGS, "(key, msg) -> 32-byte MAC"},
    {"derive_wrap_key", t_derive_wrap_key, METH_VARARGS, "(password, salt16) -> 32-byte key"},
    {"wrap_secret_key", t_wrap_secret_key, METH_VARARGS, "(secret_key, level, password, salt16, nonce12) -> result"},
    {"unwrap_secret_key", t_unwrap_secret_key, METH_VARARGS, "(blob, password) -> result"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Makes the table reachable from outside the unnamed namespace.
const korvix::py::Topic korvix::testing::g_topic_keyformats = {g_methods, nullptr};
