// Move-only owner of one strong reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

// Borrowed reference to an interned string kept in a process-wide write-once
// cell (attribute names such as "__all__" and "add_note"); null on failure.
inline PyObject* interned(PyObject** cell, const char* text) noexcept {
    if (*cell == nullptr) *cell = PyUnicode_InternFromString(text);  // never released
    return *cell;
}

// Fills a process-wide write-once cell with `created` (a new reference, or
// null after a failure) and returns a new reference to what the cell holds.
// Making the object may run Python code, so two first uses can race: the
// first one stored wins and the other's object is dropped.
inline PyObject* fill_cell_once(PyObject** cell, PyObject* created) noexcept {
    if (*cell == nullptr) {
        if (created == nullptr) return nullptr;
        *cell = created;  // kept for the life of the process
    } else {
        Py_XDECREF(created);
    }
    Py_INCREF(*cell);
    return *cell;
}

}  // namespace korvix::py
