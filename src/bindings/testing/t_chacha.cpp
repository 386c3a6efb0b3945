// ChaCha20-Poly1305 for the test suite and the benchmark: the backends, raw
// ChaCha20 and Poly1305 for the RFC 8439 vectors, and keyed AEAD objects in
// capsules with the same calling shape as the gcm_* functions.
#include <new>

#include "aead/chacha20poly1305.hpp"
#include "bindings/common/args.hpp"
#include "bindings/testing/aead_calls.hpp"
#include "bindings/testing/topics.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using korvix::aead::ChaCha20Poly1305;
using korvix::aead::ChachaBackend;
using Bytes = std::span<const std::uint8_t>;

constexpr const char* kCapsule = "korvix.testing.ChaCha20Poly1305";
constexpr int kBackendCount = 6;

bool backend_arg(int backend, ChachaBackend* b) {
    return korvix::testing::backend_arg(backend, kBackendCount, korvix::aead::chacha_backend_available, b);
}

bool sized(Bytes b, std::size_t n, const char* message) {
    if (b.size() == n) return true;
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// chacha_backends() -> list of the available backend numbers (0 portable, 1 AVX2, 2 AVX-512,
// 3 AVX-512 with the IFMA Poly1305, 4 NEON, 5 AVX2 in one pass).
PyObject* chacha_backends(PyObject*, PyObject*) {
    return korvix::testing::backend_list(kBackendCount, korvix::aead::chacha_backend_available);
}

PyObject* chacha_best_backend(PyObject*, PyObject*) {
    return PyLong_FromLong(static_cast<long>(korvix::aead::chacha_best_backend()));
}

// chacha20_xor(key, counter, nonce, data, backend) -> data XOR keystream
PyObject* chacha20_xor(PyObject*, PyObject* args) {
    PyObject *k = nullptr, *n = nullptr, *d = nullptr;
    unsigned long counter = 0;
    int backend = 0;
    Bytes key, nonce, data;
    ChachaBackend b;
    if (!PyArg_ParseTuple(args, "OkOOi", &k, &counter, &n, &d, &backend) || !convert_bytes(k, "key", &key) ||
        !convert_bytes(n, "nonce", &nonce) || !convert_bytes(d, "data", &data) ||
        !sized(key, 32, "key must be 32 bytes") || !sized(nonce, 12, "nonce must be 12 bytes") ||
        !backend_arg(backend, &b)) {
        return nullptr;
    }
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size()));
    if (out == nullptr) return nullptr;
    korvix::aead::chacha20_xor(key.first<32>(), static_cast<std::uint32_t>(counter), nonce.first<12>(), data,
                               std::span(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out)), data.size()), b);
    return out;
}

// poly1305_mac(key, message, backend=0) -> tag
PyObject* poly1305_mac(PyObject*, PyObject* args) {
    PyObject *k = nullptr, *m = nullptr;
    int backend = 0;
    Bytes key, message;
    ChachaBackend b;
    if (!PyArg_ParseTuple(args, "OO|i", &k, &m, &backend) || !convert_bytes(k, "key", &key) ||
        !convert_bytes(m, "message", &message) || !sized(key, 32, "key must be 32 bytes") ||
        !backend_arg(backend, &b)) {
        return nullptr;
    }
    std::uint8_t tag[16];
    korvix::aead::poly1305_mac(key.first<32>(), message, tag, b);
    return bytes_from(tag);
}

void free_key(PyObject* capsule) { delete static_cast<ChaCha20Poly1305*>(PyCapsule_GetPointer(capsule, kCapsule)); }

ChaCha20Poly1305* key_from(PyObject* capsule) {
    return static_cast<ChaCha20Poly1305*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// chacha_key(key: bytes[32], backend: int = the one in use) -> capsule
PyObject* chacha_key(PyObject*, PyObject* args) {
    PyObject* k = nullptr;
    int backend = -1;
    Bytes key;
    if (!PyArg_ParseTuple(args, "O|i", &k, &backend) || !convert_bytes(k, "key", &key) ||
        !sized(key, 32, "key must be 32 bytes")) {
        return nullptr;
    }
    ChachaBackend b;
    if (backend >= 0 && !backend_arg(backend, &b)) return nullptr;
    auto* g = backend < 0 ? new (std::nothrow) ChaCha20Poly1305(key.first<32>())
                          : new (std::nothrow) ChaCha20Poly1305(key.first<32>(), b);
    return korvix::testing::key_capsule(g, kCapsule, free_key);
}

PyObject* chacha_backend_of(PyObject*, PyObject* cap) { return korvix::testing::backend_of(cap, key_from); }

// chacha_seal(key, nonce, aad, plaintext, mode=0) / chacha_open(...): see aead_calls.hpp.
PyObject* chacha_seal(PyObject*, PyObject* args) { return korvix::testing::aead_seal(args, key_from); }
PyObject* chacha_open(PyObject*, PyObject* args) { return korvix::testing::aead_open(args, key_from); }

PyMethodDef g_methods[] = {
    {"chacha_backends", chacha_backends, METH_NOARGS, "Available ChaCha20 backends."},
    {"chacha_best_backend", chacha_best_backend, METH_NOARGS, "The ChaCha20 backend chosen by default."},
    {"chacha20_xor", chacha20_xor, METH_VARARGS, "ChaCha20 keystream XOR from a block counter."},
    {"poly1305_mac", poly1305_mac, METH_VARARGS, "Poly1305 tag of a message."},
    {"chacha_key", chacha_key, METH_VARARGS, "Keyed ChaCha20-Poly1305 object (capsule)."},
    {"chacha_backend_of", chacha_backend_of, METH_O, "Backend of a keyed ChaCha20-Poly1305 object."},
    {"chacha_seal", chacha_seal, METH_VARARGS, "Seal: ciphertext || tag."},
    {"chacha_open", chacha_open, METH_VARARGS, "Open: (ok, output buffer)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_chacha = {g_methods, nullptr};
