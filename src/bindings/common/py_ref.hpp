// Move-only owner of one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace korvix::py {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null).
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    static PyRef borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }
    PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_ = nullptr;
};

// Process-wide write-once cells (interned names, classes made on first use)
// are read and filled through atomics: most are filled while a module
// executes, under the import lock, but a few fill on a first use that any
// thread may make, and free-threaded CPython has no interpreter lock to
// order those.

// A new reference to what a write-once cell holds, or null while it is empty.
inline PyObject* cell_get(PyObject** cell) noexcept {
    PyObject* seen = std::atomic_ref<PyObject*>(*cell).load(std::memory_order_acquire);
    Py_XINCREF(seen);
    return seen;
}

// Borrowed reference to an interned string kept in a process-wide write-once
// cell (attribute names such as "__all__" and "add_note"); null on failure.
inline PyObject* interned(PyObject** cell, const char* text) noexcept {
    std::atomic_ref<PyObject*> slot(*cell);
    PyObject* seen = slot.load(std::memory_order_acquire);
    if (seen != nullptr) return seen;
    PyObject* made = PyUnicode_InternFromString(text);  // never released
    if (made == nullptr) return nullptr;
    if (!slot.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);  // another thread stored first: `seen` is its string
        return seen;
    }
    return made;
}

// Fills a process-wide write-once cell with `created` (a new reference, or
// null after a failure) and returns a new reference to what the cell holds.
// Making the object may run Python code, so two first uses can race: the
// first one stored wins and the other's object is dropped.
inline PyObject* fill_cell_once(PyObject** cell, PyObject* created) noexcept {
    std::atomic_ref<PyObject*> slot(*cell);
    PyObject* seen = slot.load(std::memory_order_acquire);
    if (seen == nullptr) {
        if (created == nullptr) return nullptr;
        if (slot.compare_exchange_strong(seen, created, std::memory_order_acq_rel)) {
            seen = created;  // kept for the life of the process
        } else {
            Py_DECREF(created);
        }
    } else {
        Py_XDECREF(created);
    }
    Py_INCREF(seen);
    return seen;
}

}  // namespace korvix::py
