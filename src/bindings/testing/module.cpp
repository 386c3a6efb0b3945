#include "bindings/common/gil.hpp"
#include "registry.hpp"

namespace korvix::testing {

std::vector<PyMethodDef>& registered_methods() {
    static std::vector<PyMethodDef> methods;
    return methods;
}

}  // namespace korvix::testing

namespace {

// Multi-phase, like the other two modules, so that a free-threaded
// interpreter can be told not to turn its lock back on for the test suite.
// The engine objects this module hands out in capsules are fixtures for
// one test thread each; nothing in the suite shares them.
PyModuleDef_Slot g_slots[] = {
    KORVIX_MODULE_GIL_SLOT
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, "_korvix_testing", "Engine internals for the korvix test suite.",
    0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__korvix_testing(void) {
    static std::vector<PyMethodDef> table;
    if (table.empty()) {
        table = korvix::testing::registered_methods();
        table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        g_def.m_methods = table.data();
    }
    return PyModuleDef_Init(&g_def);
}
