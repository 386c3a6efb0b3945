// The fuzz targets of fuzz/targets, compiled into the test module so that the
// suite replays their seed corpora (tests/engine/test_fuzz_corpus.py). A failed check
// records where it failed; the replay turns that into an AssertionError.
#include <cstdio>

#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "harness.hpp"

using korvix::py::convert_bytes;

namespace korvix::fuzz {

namespace {

struct Failure {
    const char* expr = nullptr;
    const char* file = nullptr;
    int line = 0;
};

thread_local Failure g_failure;

}  // namespace

std::vector<Target>& registered_targets() {
    static std::vector<Target> targets;
    return targets;
}

void check_failed(const char* expr, const char* file, int line) noexcept {
    if (g_failure.expr == nullptr) g_failure = Failure{expr, file, line};
}

}  // namespace korvix::fuzz

namespace {

using korvix::fuzz::registered_targets;

// fuzz_targets() -> {name: max_len}
PyObject* fuzz_targets(PyObject*, PyObject*) {
    PyObject* out = PyDict_New();
    if (out == nullptr) return nullptr;
    for (const auto& t : registered_targets()) {
        PyObject* n = PyLong_FromSize_t(t.max_len);
        if (n == nullptr || PyDict_SetItemString(out, t.name, n) < 0) {
            Py_XDECREF(n);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(n);
    }
    return out;
}

// fuzz_run(name, data) -> None; AssertionError naming the failed check.
PyObject* fuzz_run(PyObject*, PyObject* args) {
    const char* name = nullptr;
    PyObject* d = nullptr;
    std::span<const std::uint8_t> data;
    if (!PyArg_ParseTuple(args, "sO", &name, &d) || !convert_bytes(d, "data", &data)) return nullptr;
    for (const auto& t : registered_targets()) {
        if (std::string_view(t.name) != name) continue;
        korvix::fuzz::g_failure = {};
        Py_BEGIN_ALLOW_THREADS t.fn(data);
        Py_END_ALLOW_THREADS const auto f = korvix::fuzz::g_failure;
        if (f.expr == nullptr) Py_RETURN_NONE;
        PyErr_Format(PyExc_AssertionError, "%s:%d: check failed: %s", f.file, f.line, f.expr);
        return nullptr;
    }
    PyErr_Format(PyExc_KeyError, "no fuzz target %s", name);
    return nullptr;
}

PyMethodDef g_methods[] = {
    {"fuzz_targets", fuzz_targets, METH_NOARGS, "-> {fuzz target name: max_len}"},
    {"fuzz_run", fuzz_run, METH_VARARGS, "(name, data) -> None; AssertionError on a failed check"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_fuzz = {g_methods, nullptr};
