#include "registry.hpp"

namespace korvix::testing {

std::vector<PyMethodDef>& registered_methods() {
    static std::vector<PyMethodDef> methods;
    return methods;
}

}  // namespace korvix::testing

namespace {

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_korvix_testing", "Engine internals for the korvix test suite.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__korvix_testing(void) {
    static std::vector<PyMethodDef> table;
    if (table.empty()) {
        table = korvix::testing::registered_methods();
        table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        g_def.m_methods = table.data();
    }
    return PyModule_Create(&g_def);
}
