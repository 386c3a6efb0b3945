// Seal and open calls on keyed AEAD objects held in capsules, shared by the
// AES-GCM and ChaCha20-Poly1305 test entry points:
//   seal(key, nonce, aad, plaintext, mode=0) -> ciphertext || tag, or None if refused
//   open(key, nonce, aad, ciphertext || tag, mode=0) -> (ok, output buffer)
// Modes: a new buffer, in place (the input's copy in that buffer), a new
// buffer pre-filled with 0xA5 so that anything a failed open leaves shows, or
// misaligned: the input copied to byte 1 and the output written at byte 3 of
// buffers of our own (then copied into the result).
#pragma once

#include <cstring>
#include <memory>
#include <new>

#include "base/bytes.hpp"
#include "bindings/common/args.hpp"

namespace korvix::testing {

enum AeadMode : int { kSeparate = 0, kInPlace = 1, kSentinel = 2, kMisaligned = 3 };

// The input and output of a kMisaligned call: odd offsets into one heap block.
class Misaligned {
public:
    // False (with MemoryError set) if the block could not be allocated.
    bool make(std::span<const std::uint8_t> input) {
        space_.reset(new (std::nothrow) std::uint8_t[2 * input.size() + 8]);
        if (!space_) {
            PyErr_NoMemory();
            return false;
        }
        const std::span<std::uint8_t> in(space_.get() + 1, input.size());
        korvix::copy_bytes(in, input);
        in_ = in;
        out_ = {space_.get() + 3 + 4 * ((input.size() + 3) / 4), input.size()};  // past in_, 3 mod 4
        return true;
    }
    std::span<const std::uint8_t> in() const { return in_; }
    std::span<std::uint8_t> out() const { return out_; }

private:
    std::unique_ptr<std::uint8_t[]> space_;
    std::span<const std::uint8_t> in_;
    std::span<std::uint8_t> out_;
};

// Key is any class with AesGcm's seal and open; `from` unpacks the capsule
// (null with an exception set if it is not one).
// A list of the backends b (of enum B, numbered 0 to count - 1) for which available(b).
template <class B>
PyObject* backend_list(int count, bool (*available)(B) noexcept) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (!available(static_cast<B>(i))) continue;
        PyObject* v = PyLong_FromLong(i);
        if (v == nullptr || PyList_Append(out, v) < 0) {
            Py_XDECREF(v);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return out;
}

// Backend number `backend` as a B in *b, or false with ValueError unless it is
// one of 0 to count - 1 and available.
template <class B>
bool backend_arg(int backend, int count, bool (*available)(B) noexcept, B* b) {
    *b = static_cast<B>(backend);
    if (backend < 0 || backend >= count || !available(*b)) {
        PyErr_SetString(PyExc_ValueError, "backend not available");
        return false;
    }
    return true;
}

// A capsule named `name` that owns `key` (a new object, or null if allocation failed).
template <class Key>
PyObject* key_capsule(Key* key, const char* name, PyCapsule_Destructor free) {
    if (key == nullptr) return PyErr_NoMemory();
    PyObject* cap = PyCapsule_New(key, name, free);
    if (cap == nullptr) delete key;
    return cap;
}

// The backend number of the keyed object in a capsule.
template <class Key>
PyObject* backend_of(PyObject* cap, Key* (*from)(PyObject*)) {
    const Key* key = from(cap);
    if (key == nullptr) return nullptr;
    return PyLong_FromLong(static_cast<long>(key->backend()));
}

template <class Key>
bool aead_args(PyObject* args, Key* (*from)(PyObject*), Key** key, std::span<const std::uint8_t>* nonce,
               std::span<const std::uint8_t>* aad, std::span<const std::uint8_t>* data, int* mode) {
    PyObject *cap = nullptr, *n = nullptr, *a = nullptr, *d = nullptr;
    if (!PyArg_ParseTuple(args, "OOOO|i", &cap, &n, &a, &d, mode)) return false;
    *key = from(cap);
    if (*key == nullptr || !korvix::py::convert_bytes(n, "nonce", nonce) ||
        !korvix::py::convert_bytes(a, "associated_data", aad) || !korvix::py::convert_bytes(d, "data", data))
        return false;
    if (nonce->size() != 12) {
        PyErr_SetString(PyExc_ValueError, "nonce must be 12 bytes");
        return false;
    }
    return true;
}

template <class Key>
PyObject* aead_seal(PyObject* args, Key* (*from)(PyObject*)) {
    Key* key = nullptr;
    std::span<const std::uint8_t> nonce, aad, pt;
    int mode = kSeparate;
    if (!aead_args(args, from, &key, &nonce, &aad, &pt, &mode)) return nullptr;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(pt.size() + 16));
    if (out == nullptr) return nullptr;
    auto* o = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out));
    const std::span<std::uint8_t> body(o, pt.size());
    std::span<const std::uint8_t> in = pt;
    std::span<std::uint8_t> dst = body;
    Misaligned odd;
    if (mode == kInPlace) {
        korvix::copy_bytes(body, pt);
        in = body;
    } else if (mode == kMisaligned) {
        if (!odd.make(pt)) {
            Py_DECREF(out);
            return nullptr;
        }
        in = odd.in(), dst = odd.out();
    }
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS ok =
        key->seal(nonce.first<12>(), aad, in, dst, std::span<std::uint8_t, 16>(o + pt.size(), 16));
    Py_END_ALLOW_THREADS if (!ok) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (mode == kMisaligned) korvix::copy_bytes(body, dst);
    return out;
}

template <class Key>
PyObject* aead_open(PyObject* args, Key* (*from)(PyObject*)) {
    Key* key = nullptr;
    std::span<const std::uint8_t> nonce, aad, sealed;
    int mode = kSeparate;
    if (!aead_args(args, from, &key, &nonce, &aad, &sealed, &mode)) return nullptr;
    if (sealed.size() < 16) {
        PyErr_SetString(PyExc_ValueError, "sealed input shorter than a tag");
        return nullptr;
    }
    const std::size_t n = sealed.size() - 16;
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (out == nullptr) return nullptr;
    const std::span<std::uint8_t> body(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(out)), n);
    if (mode == kSentinel && n != 0) std::memset(body.data(), 0xA5, n);
    std::span<const std::uint8_t> in = sealed.first(n);
    std::span<std::uint8_t> dst = body;
    Misaligned odd;
    if (mode == kInPlace) {
        korvix::copy_bytes(body, sealed.first(n));
        in = body;
    } else if (mode == kMisaligned) {
        if (!odd.make(sealed.first(n))) {
            Py_DECREF(out);
            return nullptr;
        }
        in = odd.in(), dst = odd.out();
    }
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS ok = key->open(nonce.first<12>(), aad, in, sealed.last<16>(), dst);
    Py_END_ALLOW_THREADS if (mode == kMisaligned) korvix::copy_bytes(body, dst);
    return Py_BuildValue("(ON)", ok ? Py_True : Py_False, out);
}

}  // namespace korvix::testing
