// The Keccak-f[1600] implementations, one by one, exposed for tests.
#include <array>
#include <cstring>

#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "core/keccak/keccak.hpp"
#include "core/keccak/keccak_backends.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using Lanes = std::array<std::uint64_t, 25>;

struct Permutation {
    const char* name;
    bool (*available)() noexcept;
    void (*permute)(Lanes&) noexcept;
};

bool always() noexcept { return true; }

// "default" is keccak_f1600 itself, whichever implementation it picked (on
// x86-64 that follows the Keccak backend: AVX-512 runs the single state in
// xmm registers).
constexpr Permutation kPermutations[] = {
    {"default", always, korvix::keccak_f1600},
    {"portable", always, korvix::keccak_f1600_portable},
#if defined(__aarch64__)
    {"arm_sha3", []() noexcept { return korvix::keccak_backend_available(korvix::KeccakBackend::ArmSha3); },
     korvix::keccak_f1600_arm_sha3},
#endif
};

// keccak_f1600_backends() -> list of the implementation names this CPU runs.
PyObject* t_keccak_f1600_backends(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (const Permutation& p : kPermutations) {
        if (!p.available()) continue;
        PyObject* name = PyUnicode_FromString(p.name);
        if (name == nullptr || PyList_Append(out, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(name);
    }
    return out;
}

// keccak_f1600(state: bytes[200], backend: str) -> the permuted state's bytes.
PyObject* t_keccak_f1600(PyObject*, PyObject* args) {
    PyObject* o;
    const char* backend;
    std::span<const std::uint8_t> in;
    if (!PyArg_ParseTuple(args, "Os", &o, &backend) || !convert_bytes(o, "in", &in)) return nullptr;
    if (in.size() != 200) {
        PyErr_SetString(PyExc_ValueError, "state must be 200 bytes");
        return nullptr;
    }
    for (const Permutation& p : kPermutations) {
        if (std::strcmp(p.name, backend) != 0 || !p.available()) continue;
        Lanes lanes{};
        korvix::keccak_xor_bytes(lanes, 0, in);
        p.permute(lanes);
        std::array<std::uint8_t, 200> out;
        korvix::keccak_extract_bytes(lanes, 0, out);
        return bytes_from(out);
    }
    PyErr_SetString(PyExc_ValueError, "backend not available");
    return nullptr;
}

PyMethodDef g_methods[] = {
    {"keccak_f1600_backends", t_keccak_f1600_backends, METH_NOARGS, nullptr},
    {"keccak_f1600", t_keccak_f1600, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_keccak_backends = {g_methods, nullptr};
