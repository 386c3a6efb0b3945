#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot g_slots[] = {{0, nullptr}};
static PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_korvix_core", nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__korvix_core(void) { return PyModuleDef_Init(&g_def); }
