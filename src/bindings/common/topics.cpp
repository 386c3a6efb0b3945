/*
 * Fills a module while it is being set up and then publishes its names. Functions and objects go
 * in first through add_topics, whose hooks can use add_object; one of the two __all__ builders
 * must follow, since both read the attributes already present. The first failure stops the work
 * with -1, leaving earlier additions in place.
 */
#include "bindings/common/topics.hpp"

#include "bindings/common/py_ref.hpp"

namespace korvix::py {

int add_topics(PyObject* module, std::initializer_list<const Topic*> topics) noexcept {
    for (const Topic* topic : topics) {
        if (topic->methods != nullptr && PyModule_AddFunctions(module, topic->methods) < 0) return -1;
        if (topic->add_objects != nullptr && topic->add_objects(module) < 0) return -1;
    }
    return 0;
}

int add_object(PyObject* module, const char* name, PyObject* owned) noexcept {
    // Ownership is taken before the null test, and PyModule_AddObjectRef takes its own reference,
    // so the caller's one is dropped on success and failure alike.
    PyRef value(owned);
    return value ? PyModule_AddObjectRef(module, name, value.get()) : -1;
}

int set_all(PyObject* module, std::initializer_list<const char*> names) noexcept {
    PyRef all(PyList_New(0));
    if (!all) return -1;
    for (const char* name : names) {
        PyRef name_obj(PyUnicode_FromString(name));
        if (!name_obj) return -1;
        // The value itself is not used; the lookup only proves that the name exists.
        PyRef value(PyObject_GetAttr(module, name_obj.get()));
        if (!value || PyList_Append(all.get(), name_obj.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "__all__", all.get());
}

int set_all_public(PyObject* module) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) return -1;
    PyRef keys(PyDict_Keys(dict));
    PyRef all(PyList_New(0));
    if (!keys || !all) return -1;
    const Py_ssize_t n = PyList_Size(keys.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyList_GetItem(keys.get(), i);  // borrowed
        if (key == nullptr) return -1;
        if (PyUnicode_Check(key) && PyUnicode_ReadChar(key, 0) != '_' && PyList_Append(all.get(), key) < 0) {
            return -1;
        }
        // An empty name makes PyUnicode_ReadChar fail with a value that is not an underscore, so
        // the error shows only here.
        if (PyErr_Occurred()) return -1;
    }
    if (PyList_Sort(all.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, "__all__", all.get());
}

}  // namespace korvix::py
