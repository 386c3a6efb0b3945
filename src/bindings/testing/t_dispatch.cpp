// Every accelerated primitive's backend choice (base/dispatch.hpp), by name:
// the suite lists what this CPU runs, forces each backend in turn and checks
// it against the portable one. A new primitive adds its Dispatch here.
#include <string_view>

#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "core/engine_hooks.hpp"

namespace {

using korvix::BackendChoice;
using korvix::EngineHooks;

// The engine copy of _korvix_native, which links its own: null (with an
// exception set) if that module or its hooks cannot be had.
const EngineHooks* native_hooks() {
    PyObject* module = PyImport_ImportModule("_korvix_native");
    if (module == nullptr) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(module, "_engine_hooks");
    Py_DECREF(module);
    if (capsule == nullptr) return nullptr;
    auto* hooks = static_cast<const EngineHooks*>(PyCapsule_GetPointer(capsule, korvix::kEngineHooksCapsule));
    Py_DECREF(capsule);  // the module keeps the capsule, and the hooks are static
    return hooks;
}

// The choice called `primitive` in `hooks`; null with ValueError set if there is none.
BackendChoice* choice_named(const EngineHooks& hooks, const char* primitive) {
    for (std::size_t i = 0; i < hooks.count; ++i) {
        if (std::string_view(hooks.choices[i]->primitive) == primitive) return hooks.choices[i];
    }
    PyErr_Format(PyExc_ValueError, "no dispatched primitive %s", primitive);
    return nullptr;
}

BackendChoice* choice_named(const char* primitive) { return choice_named(korvix::engine_hooks(), primitive); }

// This module's own engine copy.
const EngineHooks& kOwn = korvix::engine_hooks();

// dispatched_primitives() -> tuple of the primitive names.
PyObject* t_dispatched_primitives(PyObject*, PyObject*) {
    PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(kOwn.count));
    for (std::size_t i = 0; out != nullptr && i < kOwn.count; ++i) {
        PyObject* s = PyUnicode_FromString(kOwn.choices[i]->primitive);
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
// cannot run it; ValueError if the build has no backend of that name. The
// choice is made in this module's engine and in _korvix_native's.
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
    const bool forced = c->force_index(i);
    const EngineHooks* native = native_hooks();
    BackendChoice* other = native != nullptr ? choice_named(*native, primitive) : nullptr;
    if (other == nullptr) return nullptr;
    if (other->force_index(i) != forced) {
        PyErr_Format(PyExc_RuntimeError, "_korvix_native disagrees on %s backend %s", primitive, name);
        return nullptr;
    }
    return PyBool_FromLong(forced);
}

// gcm_streaming_threshold(bytes) -> the threshold before: AES-GCM outputs
// from this size up take the non-temporal stores of the VAES-512 backend
// (aead/aes_gcm.hpp), here and in _korvix_native.
PyObject* t_gcm_streaming_threshold(PyObject*, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "the threshold cannot be negative");
        return nullptr;
    }
    const EngineHooks* native = native_hooks();
    if (native == nullptr) return nullptr;
    const std::size_t before = kOwn.gcm_streaming_threshold();
    for (const EngineHooks* hooks : {&kOwn, native}) hooks->set_gcm_streaming_threshold(static_cast<std::size_t>(n));
    return PyLong_FromSize_t(before);
}

PyMethodDef g_methods[] = {
    {"dispatched_primitives", t_dispatched_primitives, METH_NOARGS, "Primitives with a backend choice."},
    {"backends", t_backends, METH_VARARGS, "Backend names of a primitive, best first."},
    {"backend", t_backend, METH_O, "The backend a primitive uses now."},
    {"force_backend", t_force_backend, METH_VARARGS, "Uses the named backend from now on."},
    {"gcm_streaming_threshold", t_gcm_streaming_threshold, METH_O, "Sets the AES-GCM streaming threshold."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_dispatch = {g_methods, nullptr};
