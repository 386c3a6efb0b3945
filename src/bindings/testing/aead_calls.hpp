// Seal and open calls on keyed AEAD objects held in capsules, shared by the
// AES-GCM and ChaCha20-Poly1305 test entry points:
//   seal(key, nonce, aad, plaintext, mode=0) -> ciphertext || tag, or None if refused
//   open(key, nonce, aad, ciphertext || tag, mode=0) -> (ok, output buffer)
// Modes: a new buffer, in place (the input's copy in that buffer), a new
// buffer pre-filled with 0xA5 so that anything a failed open leaves shows, or
// odd offsets: the input and the output each copied to a buffer of its own,
// starting 1 and 3 bytes past a 64-byte boundary (vector loads and stores
// that no block boundary lines up with).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/bytes.hpp"
#include "bindings/common/args.hpp"

namespace korvix::testing {

enum AeadMode : int { kSeparate = 0, kInPlace = 1, kSentinel = 2, kOddOffsets = 3 };

// `size` bytes starting `offset` bytes past a 64-byte boundary, on the heap;
// empty if allocation failed.
class OffsetBuffer {
public:
    OffsetBuffer(std::size_t size, std::size_t offset) noexcept
        : base_(static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + offset + 63) / 64 * 64 + 64))),
          span_(base_ ? std::span<std::uint8_t>(base_.get() + offset, size) : std::span<std::uint8_t>()) {}
    bool ok() const noexcept { return base_ != nullptr; }
    std::span<std::uint8_t> span() const noexcept { return span_; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> base_;
    std::span<std::uint8_t> span_;
};

// Where one call reads and writes for `mode`: `data` is the input, `body`
// the output's place in the result. In place, the input is copied into
// `body`; at odd offsets, input and output get buffers of their own and
// finish() copies the output into `body`.
class Placement {
public:
    Placement(int mode, std::span<const std::uint8_t> data, std::span<std::uint8_t> body) noexcept
        : odd_(mode == kOddOffsets),
          in_buf_(odd_ ? data.size() : 0, 1),
          out_buf_(odd_ ? data.size() : 0, 3),
          body_(body),
          in_(data),
          out_(body) {
        if (mode == kInPlace) {
            korvix::copy_bytes(body, data);
            in_ = body;
        } else if (odd_ && in_buf_.ok() && out_buf_.ok()) {
            korvix::copy_bytes(in_buf_.span(), data);
            in_ = in_buf_.span();
            out_ = out_buf_.span();
        }
    }
    // False (MemoryError set) if a buffer could not be allocated.
    bool ok() const noexcept {
        if (in_buf_.ok() && out_buf_.ok()) return true;
        PyErr_NoMemory();
        return false;
    }
    std::span<const std::uint8_t> in() const noexcept { return in_; }
    std::span<std::uint8_t> out() const noexcept { return out_; }
    void finish() const noexcept {
        if (odd_) korvix::copy_bytes(body_, out_);
    }

private:
    bool odd_;
    OffsetBuffer in_buf_, out_buf_;
    std::span<std::uint8_t> body_;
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
    const Placement at(mode, pt, body);
    if (!at.ok()) {
        Py_DECREF(out);
        return nullptr;
    }
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS ok =
        key->seal(nonce.first<12>(), aad, at.in(), at.out(), std::span<std::uint8_t, 16>(o + pt.size(), 16));
    Py_END_ALLOW_THREADS if (!ok) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    at.finish();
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
    const Placement at(mode, sealed.first(n), body);
    if (!at.ok()) {
        Py_DECREF(out);
        return nullptr;
    }
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS ok = key->open(nonce.first<12>(), aad, at.in(), sealed.last<16>(), at.out());
    Py_END_ALLOW_THREADS at.finish();
    return Py_BuildValue("(ON)", ok ? Py_True : Py_False, out);
}

}  // namespace korvix::testing
