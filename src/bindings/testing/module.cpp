// Entry point and execution step of the private _korvix_testing module:
// engine internals for the korvix test suite.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bindings/common/gil.hpp"
#include "bindings/testing/topics.hpp"

namespace korvix::testing {

namespace {

int module_exec(PyObject* module) noexcept {
    return py::add_topics(module, {&g_topic_aead, &g_topic_chacha, &g_topic_classical, &g_topic_dispatch, &g_topic_fuzz,
                                   &g_topic_keccak, &g_topic_keccak_backends, &g_topic_keccak_simd, &g_topic_keyformats,
                                   &g_topic_mlkem, &g_topic_sampling});
}

// Like the other two modules, a free-threaded interpreter is told not to
// turn its lock back on for the test suite. The engine objects this module
// hands out in capsules are fixtures for one test thread each; nothing in
// the suite shares them.
PyModuleDef_Slot g_slots[] = {
    KORVIX_MODULE_GIL_SLOT{Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "_korvix_testing",
                            "Engine internals for the korvix test suite.",
                            0,
                            nullptr,
                            g_slots,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

}  // namespace korvix::testing

PyMODINIT_FUNC PyInit__korvix_testing(void) { return PyModuleDef_Init(&korvix::testing::g_module_def); }
