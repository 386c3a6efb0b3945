// Registration by topic, the one shape of all three modules: each binding
// file exports a `const Topic g_topic_<name>` (its functions and a hook for
// its classes and other objects), and each module's module.cpp lists its
// topics in registration order. A new file is one line in that list.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace korvix::py {

struct Topic {
    PyMethodDef* methods;  // null-terminated table, or null
    int (*add_objects)(PyObject* module) noexcept;  // classes and the like: 0, or -1
    // with an exception set; or null
};

// Adds each topic's functions, then its objects, in the order given. 0, or
// -1 with an exception set.
int add_topics(PyObject* module, std::initializer_list<const Topic*> topics) noexcept;

// Adds `owned` (a new reference, consumed; null: a failure already raised)
// as the module's attribute `name`. 0, or -1 with an exception set.
int add_object(PyObject* module, const char* name, PyObject* owned) noexcept;

// __all__ = the names given, in that order; each must be an attribute by now
// (AttributeError otherwise, so a name lost from a topic shows at import).
int set_all(PyObject* module, std::initializer_list<const char*> names) noexcept;

// __all__ = the module's public names (no leading underscore), sorted.
int set_all_public(PyObject* module) noexcept;

}  // namespace korvix::py
