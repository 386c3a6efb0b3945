// AES-256-GCM backends for the test suite and the benchmark: keyed objects
// held in capsules, seal and open on bytes (optionally in place).
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "aead/aes_gcm.hpp"
#include "testing/registry.hpp"

namespace {

using korvix::aead::Aes256Gcm;
using korvix::aead::GcmBackend;
using korvix::testing::bytes_view;
using Bytes = std::span<const std::uint8_t>;

// PyCapsule_GetPointer compares this name, so a capsule of another kind is rejected with an
// exception. A capsule stores the pointer and not a copy, so the string must outlive it, as a
// literal does.
constexpr const char* kGcmCapsule = "korvix.testing.Aes256Gcm";

// Writing through this pointer is allowed only while the bytes object is new and not yet handed
// out; after that, bytes are immutable.
std::uint8_t* bytes_data(PyObject* b) { return reinterpret_cast<std::uint8_t*>(PyBytes_AsString(b)); }

// Runs when the last reference to the capsule goes. Once the capsule exists, this is what frees
// the keyed object.
void free_gcm(PyObject* capsule) {
    delete static_cast<Aes256Gcm*>(PyCapsule_GetPointer(capsule, kGcmCapsule));
}

// The pointer is borrowed from the capsule. Null means an exception is already set, so callers
// simply return null.
Aes256Gcm* gcm_from(PyObject* capsule) {
    return static_cast<Aes256Gcm*>(PyCapsule_GetPointer(capsule, kGcmCapsule));
}

// gcm_backends() -> tuple of the available backend numbers (0 portable, 1 AES-NI, 2 VAES-512).
PyObject* gcm_backends(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (GcmBackend b : {GcmBackend::Portable, GcmBackend::AesNi, GcmBackend::Vaes512}) {
        if (!korvix::aead::backend_available(b)) continue;
        PyObject* v = PyLong_FromLong(static_cast<long>(b));
        // PyList_Append takes its own reference, so v is released on success and failure alike;
        // Py_XDECREF also covers a v that was never created.
        if (v == nullptr || PyList_Append(out, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return out;
}

// gcm_best_backend() -> int
PyObject* gcm_best_backend(PyObject*, PyObject*) {
    return PyLong_FromLong(static_cast<long>(korvix::aead::best_backend()));
}

// gcm_key(key: bytes[32], backend: int = best) -> capsule
PyObject* gcm_key(PyObject*, PyObject* args) {
    PyObject* k = nullptr;
    // -1 stands for an omitted argument; a negative number takes the constructor without a backend
    // below.
    int backend = -1;
    Bytes key;
    if (!PyArg_ParseTuple(args, "O|i", &k, &backend) || !bytes_view(k, &key)) return nullptr;
    if (key.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "key must be 32 bytes");
        return nullptr;
    }
    // A fixed-extent span needs 32 bytes behind it, so the length check has to come first.
    const std::span<const std::uint8_t, 32> k32(key.data(), 32);
    Aes256Gcm* g = nullptr;
    if (backend < 0) {
        g = new (std::nothrow) Aes256Gcm(k32);
    } else {
        const auto b = static_cast<GcmBackend>(backend);
        // The bound is tested first, so backend_available is asked only about 0, 1 or 2; a 3 fails
        // without the query.
        if (backend > 2 || !korvix::aead::backend_available(b)) {
            PyErr_SetString(PyExc_ValueError, "backend not available");
            return nullptr;
        }
        g = new (std::nothrow) Aes256Gcm(k32, b);
    }
    if (g == nullptr) return PyErr_NoMemory();
    PyObject* cap = PyCapsule_New(g, kGcmCapsule, free_gcm);
    // Without a capsule no destructor will ever run, so the object is freed here and the null goes
    // back with the exception set.
    if (cap == nullptr) delete g;
    return cap;
}

// gcm_backend_of(capsule) -> int
PyObject* gcm_backend_of(PyObject*, PyObject* cap) {
    Aes256Gcm* g = gcm_from(cap);
    if (g == nullptr) return nullptr;
    return PyLong_FromLong(static_cast<long>(g->backend()));
}

// Shared parsing for seal and open. The spans own no memory: args keeps the objects alive for the
// whole call, including the stretch without the interpreter lock. An omitted inplace leaves the
// caller's 0 in place.
bool gcm_args(PyObject* args, Aes256Gcm** g, Bytes* nonce, Bytes* aad, Bytes* data, int* inplace) {
    PyObject *cap = nullptr, *n = nullptr, *a = nullptr, *d = nullptr;
    if (!PyArg_ParseTuple(args, "OOOO|p", &cap, &n, &a, &d, inplace)) return false;
    *g = gcm_from(cap);
    if (*g == nullptr || !bytes_view(n, nonce) || !bytes_view(a, aad) || !bytes_view(d, data)) return false;
    if (nonce->size() != 12) {
        PyErr_SetString(PyExc_ValueError, "nonce must be 12 bytes");
        return false;
    }
    return true;
}

// gcm_seal(key, nonce, aad, plaintext, inplace=False) -> ciphertext || tag, or None if refused
PyObject* gcm_seal(PyObject*, PyObject* args) {
    Aes256Gcm* g = nullptr;
    Bytes nonce, aad, pt;
    int inplace = 0;
    if (!gcm_args(args, &g, &nonce, &aad, &pt, &inplace)) return nullptr;
    // One allocation holds text and tag: 20 bytes of plaintext give 36, with the body at 0 to 19
    // and the tag at 20 to 35. Its contents start uninitialised.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(pt.size() + 16));
    if (out == nullptr) return nullptr;
    std::uint8_t* o = bytes_data(out);
    const std::span<std::uint8_t> body(o, pt.size());
    Bytes in = pt;
    // In this mode input and output are the same range, so the plaintext is copied in first; the
    // caller's own bytes are never written.
    if (inplace) {
        if (!pt.empty()) std::memcpy(o, pt.data(), pt.size());
        in = body;
    }
    bool ok = false;
    // No Python object may be touched until the lock is taken back. The output is still private to
    // this call, so no other Python thread can see it half written.
    Py_BEGIN_ALLOW_THREADS
    ok = g->seal(std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, in, body,
                 std::span<std::uint8_t, 16>(o + pt.size(), 16));
    Py_END_ALLOW_THREADS
    if (!ok) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    return out;
}

// gcm_open(key, nonce, aad, ciphertext || tag, inplace=False) -> (ok, output buffer)
PyObject* gcm_open(PyObject*, PyObject* args) {
    Aes256Gcm* g = nullptr;
    Bytes nonce, aad, sealed;
    int inplace = 0;
    if (!gcm_args(args, &g, &nonce, &aad, &sealed, &inplace)) return nullptr;
    if (sealed.size() < 16) {
        PyErr_SetString(PyExc_ValueError, "sealed input shorter than a tag");
        return nullptr;
    }
    // 36 sealed bytes give n = 20 with the tag at offset 20; exactly 16 bytes are a lone tag and
    // give n = 0.
    const std::size_t n = sealed.size() - 16;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (out == nullptr) return nullptr;
    const std::span<std::uint8_t> body(bytes_data(out), n);
    // A sentinel pattern shows whether a failed open leaves anything behind.
    if (!body.empty()) std::memset(body.data(), 0xA5, n);
    Bytes in = sealed.first(n);
    if (inplace) {
        if (n != 0) std::memcpy(body.data(), sealed.data(), n);
        in = body;
    }
    // A failed open is a normal result, not an exception: the buffer is returned beside False for
    // the test to inspect. In the result format, N hands over the reference to out, while O adds
    // one for the boolean.
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS
    ok = g->open(std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, in,
                 std::span<const std::uint8_t, 16>(sealed.data() + n, 16), body);
    Py_END_ALLOW_THREADS
    return Py_BuildValue("(ON)", ok ? Py_True : Py_False, out);
}

// gcm_seal_refuses_oversized(key) -> bool: seal of kMaxPlaintext + 1 bytes is
// refused without touching them (they lie in an inaccessible mapping).
PyObject* gcm_seal_refuses_oversized(PyObject*, PyObject* cap) {
    Aes256Gcm* g = gcm_from(cap);
    if (g == nullptr) return nullptr;
    const std::size_t n = Aes256Gcm::kMaxPlaintext + 1;
    // Only address space is taken: MAP_NORESERVE avoids reserving swap for the huge range. Any
    // read or write of it would kill the process rather than return false, so seal must refuse on
    // length alone.
    void* region = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return PyErr_SetFromErrno(PyExc_OSError);
    const std::span<std::uint8_t> big(static_cast<std::uint8_t*>(region), n);
    const std::uint8_t nonce[12] = {};
    std::uint8_t tag[16];
    const bool sealed = g->seal(nonce, {}, big, big, tag);
    munmap(region, n);
    return PyBool_FromLong(!sealed);
}

// The flags must match how each function reads its second parameter: METH_O passes the capsule
// itself, METH_VARARGS a tuple to parse.
korvix::testing::TestingRegistrar reg{
    {"gcm_backends", gcm_backends, METH_NOARGS, "Available AES-GCM backends."},
    {"gcm_best_backend", gcm_best_backend, METH_NOARGS, "The backend chosen by default."},
    {"gcm_key", gcm_key, METH_VARARGS, "Keyed AES-256-GCM object (capsule)."},
    {"gcm_backend_of", gcm_backend_of, METH_O, "Backend of a keyed object."},
    {"gcm_seal", gcm_seal, METH_VARARGS, "Seal: ciphertext || tag."},
    {"gcm_open", gcm_open, METH_VARARGS, "Open: (ok, output buffer)."},
    {"gcm_seal_refuses_oversized", gcm_seal_refuses_oversized, METH_O, "Seal refuses 2^36 - 31 bytes."},
};

}  // namespace
