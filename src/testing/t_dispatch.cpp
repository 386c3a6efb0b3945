// Every accelerated primitive's backend choice (base/dispatch.hpp), by name:
// the suite lists what this CPU runs, forces each backend in turn and checks
// it against the portable one. A new primitive adds its Dispatch here.
#include <string_view>

#include "core/aead/chacha_backends.hpp"
#include "core/aead/gcm_backends.hpp"
#include "core/base/dispatch.hpp"
#include "core/keccak/keccak_backends.hpp"
#include "core/mlkem/arith.hpp"
#include "core/sha2/sha256_backends.hpp"
#include "core/x25519/x25519_backends.hpp"
#include "testing/registry.hpp"

namespace {

using korvix::BackendChoice;

BackendChoice* const kChoices[] = {
    &korvix::keccak_dispatch,
    &korvix::mlkem::arith_dispatch,
    &korvix::aead::detail::gcm_dispatch,
    &korvix::sha2_detail::sha256_dispatch,
    &korvix::x25519_detail::x25519_dispatch,
    &korvix::aead::detail::chacha_dispatch,
};

// The choice called `primitive`; null with ValueError set if there is none.
BackendChoice* choice_named(const char* primitive) {
    for (BackendChoice* c : kChoices) {
        if (std::string_view(c->primitive) == primitive) return c;
    }
    PyErr_Format(PyExc_ValueError, "no dispatched primitive %s", primitive);
    return nullptr;
}

// dispatched_primitives() -> tuple of the primitive names.
PyObject* t_dispatched_primitives(PyObject*, PyObject*) {
    PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(std::size(kChoices)));
    for (std::size_t i = 0; out != nullptr && i < std::size(kChoices); ++i) {
        PyObject* s = PyUnicode_FromString(kChoices[i]->primitive);
        if (s == nullptr) {
            Py_CLEAR(out);
            break;
        }
        PyTuple_SetItem(out, static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

// backends(primitive, all=False) -> list of backend names, best first: those
// this CPU runs, or with all=True every one this build has.
PyObject* t_backends(PyObject*, PyObject* args) {
    const char* primitive = nullptr;
    int all = 0;
    if (!PyArg_ParseTuple(args, "s|p", &primitive, &all)) return nullptr;
    const BackendChoice* c = choice_named(primitive);
    if (c == nullptr) return nullptr;
    PyObject* out = PyList_New(0);
    for (std::size_t i = 0; out != nullptr && i < c->size(); ++i) {
        if (all == 0 && !c->available(i)) continue;
        PyObject* s = PyUnicode_FromString(c->name(i));
        if (s == nullptr || PyList_Append(out, s) < 0) Py_CLEAR(out);
        Py_XDECREF(s);
    }
    return out;
}

// backend(primitive) -> the name of the backend in use.
PyObject* t_backend(PyObject*, PyObject* arg) {
    const char* primitive = PyUnicode_AsUTF8AndSize(arg, nullptr);
    if (primitive == nullptr) return nullptr;
    const BackendChoice* c = choice_named(primitive);
    return c == nullptr ? nullptr : PyUnicode_FromString(c->name(c->current_index()));
}

// force_backend(primitive, name) -> bool: False (and no change) if this CPU
// cannot run it; ValueError if the build has no backend of that name.
PyObject* t_force_backend(PyObject*, PyObject* args) {
    const char* primitive = nullptr;
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &primitive, &name)) return nullptr;
    BackendChoice* c = choice_named(primitive);
    if (c == nullptr) return nullptr;
    const std::size_t i = c->find(name);
    if (i == c->size()) {
        PyErr_Format(PyExc_ValueError, "no %s backend %s", primitive, name);
        return nullptr;
    }
    return PyBool_FromLong(c->force_index(i));
}

korvix::testing::TestingRegistrar reg({
    {"dispatched_primitives", t_dispatched_primitives, METH_NOARGS, "Primitives with a backend choice."},
    {"backends", t_backends, METH_VARARGS, "Backend names of a primitive, best first."},
    {"backend", t_backend, METH_O, "The backend a primitive uses now."},
    {"force_backend", t_force_backend, METH_VARARGS, "Uses the named backend from now on."},
});

}  // namespace
