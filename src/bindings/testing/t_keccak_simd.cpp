// The multi-way Keccak permutations, their batched SHAKE front ends and the
// backend hook, exposed for tests.
#include <array>
#include <cstring>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/testing/helpers.hpp"
#include "bindings/testing/topics.hpp"
#include "core/keccak/keccak.hpp"
#include "core/keccak/keccak_multi.hpp"
#include "core/keccak/shake_multi.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using korvix::KeccakBackend;

// Bounds both the probing loop in t_keccak_backends and the range check in t_set_keccak_backend,
// so it has to grow along with the backend numbers.
constexpr int kBackendCount = 4;

// keccak_backends() -> list of the backend numbers this CPU can run
// (0 portable, 1 AVX2, 2 AVX-512, 3 Arm SHA3).
PyObject* t_keccak_backends(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    // Testing out in the loop condition covers a failed PyList_New as well as a failure inside the
    // loop; either way the function returns null with the exception set.
    for (int b = 0; out != nullptr && b < kBackendCount; ++b) {
        if (!korvix::keccak_backend_available(static_cast<KeccakBackend>(b))) continue;
        PyObject* n = PyLong_FromLong(b);
        if (n == nullptr || PyList_Append(out, n) < 0) Py_CLEAR(out);
        // PyList_Append takes a reference of its own, so n is released on success and failure
        // alike, and XDECREF covers a null n.
        Py_XDECREF(n);
    }
    return out;
}

PyObject* t_keccak_backend(PyObject*, PyObject*) {
    return PyLong_FromLong(static_cast<long>(korvix::keccak_backend()));
}

// set_keccak_backend(b) -> bool: False (and no change) when unavailable.
PyObject* t_set_keccak_backend(PyObject*, PyObject* arg) {
    const long b = PyLong_AsLong(arg);
    // A converted -1 with no error pending goes on to the range check and raises ValueError there.
    if (b == -1 && PyErr_Occurred()) return nullptr;
    // A number outside 0 to 3 raises, while a number in range that cannot be used here gives
    // False. The check comes before the cast, so only numbered backends reach the engine.
    if (b < 0 || b >= kBackendCount) {
        PyErr_SetString(PyExc_ValueError, "no such backend");
        return nullptr;
    }
    return PyBool_FromLong(korvix::set_keccak_backend(static_cast<KeccakBackend>(b)));
}

// Loads one 200-byte state into 25 lanes of 8 bytes. On failure the exception is set and the lanes
// must not be used.
bool state_bytes(PyObject* o, std::array<std::uint64_t, 25>* lanes) {
    std::span<const std::uint8_t> v;
    if (!convert_bytes(o, "item", &v)) return false;
    if (v.size() != 200) {
        PyErr_SetString(PyExc_ValueError, "a state is 200 bytes");
        return false;
    }
    // The callers pass uninitialised lanes. XOR into zeros amounts to a plain load; without the
    // fill, stale memory would be mixed into the state.
    lanes->fill(0);
    korvix::keccak_xor_bytes(*lanes, 0, v);
    return true;
}

// The inverse of state_bytes, so a state that goes through both without a permutation comes back
// unchanged.
PyObject* state_to_bytes(const std::array<std::uint64_t, 25>& lanes) {
    std::array<std::uint8_t, 200> view;
    korvix::keccak_extract_bytes(lanes, 0, view);
    return bytes_from(view);
}

// Interleaves W states, permutes them together and separates them again. The caller must have
// checked that the list holds W items, as the size is not tested here.
template <std::size_t W>
PyObject* permute_multi(PyObject* list, unsigned active) {
    korvix::KeccakMulti<W> s;
    for (std::size_t w = 0; w < W; ++w) {
        std::array<std::uint64_t, 25> lanes;
        if (!state_bytes(PyList_GetItem(list, static_cast<Py_ssize_t>(w)), &lanes)) return nullptr;
        // The lane index comes first and the way second, so the same lane of all W states lies
        // side by side: lane 3 of state 2 goes to s.lanes[3][2]. The loop after the permutation
        // undoes this order.
        for (std::size_t i = 0; i < 25; ++i) s.lanes[i][w] = lanes[i];
    }
    // The choice is made at compile time because each function accepts only its own KeccakMulti
    // width; an ordinary if would not compile.
    if constexpr (W == 4) {
        korvix::keccak_f1600_x4(s, active);
    } else {
        korvix::keccak_f1600_x8(s, active);
    }
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(W));
    for (std::size_t w = 0; out != nullptr && w < W; ++w) {
        std::array<std::uint64_t, 25> lanes;
        for (std::size_t i = 0; i < 25; ++i) lanes[i] = s.lanes[i][w];
        PyObject* b = state_to_bytes(lanes);
        if (b == nullptr) {
            // Py_CLEAR frees the list with the states already stored in it and sets out to null,
            // so the return below reports the failure.
            Py_CLEAR(out);
            break;
        }
        PyList_SetItem(out, static_cast<Py_ssize_t>(w), b);  // steals b
    }
    return out;
}

// keccak_f1600_multi([4 or 8 states], active=all) -> the states after the
// current backend's four- or eight-way permutation with that active mask.
PyObject* t_keccak_f1600_multi(PyObject*, PyObject* args) {
    PyObject* list;
    unsigned int active = 0xFF;
    if (!PyArg_ParseTuple(args, "O|I", &list, &active)) return nullptr;
    // The width of the permutation follows from the list's length, so no other length has a
    // template to run.
    if (!PyList_Check(list) || (PyList_Size(list) != 4 && PyList_Size(list) != 8)) {
        PyErr_SetString(PyExc_ValueError, "expected a list of 4 or 8 states");
        return nullptr;
    }
    // With four states the default mask 0xFF is cut to 0xF, one bit for each way. The eight-way
    // call gets the mask as given.
    return PyList_Size(list) == 4 ? permute_multi<4>(list, active & 0xFu) : permute_multi<8>(list, active);
}

// W equal-length bytes objects from a list, as input spans.
template <std::size_t W>
bool inputs_of(PyObject* list, korvix::SpansIn<W>* in) {
    for (std::size_t w = 0; w < W; ++w) {
        if (!convert_bytes(PyList_GetItem(list, static_cast<Py_ssize_t>(w)), "item", &(*in)[w])) return false;
        // Every input is compared with the first one, so lengths 34, 34, 33 fail at the third
        // item. At w = 0 the test compares an item with itself and passes.
        if ((*in)[w].size() != (*in)[0].size()) {
            PyErr_SetString(PyExc_ValueError, "inputs differ in length");
            return false;
        }
    }
    return true;
}

// W views of n bytes each over buf (W * n bytes), and the list of W bytes
// objects they hold.
template <std::size_t W>
korvix::SpansOut<W> views_of(std::vector<std::uint8_t>& buf, std::size_t n) {
    korvix::SpansOut<W> out;
    // Way w owns bytes w * n up to w * n + n: with n = 10, way 2 gets bytes 20 to 29. The views
    // point into buf, so it must not be resized while they are in use.
    for (std::size_t w = 0; w < W; ++w) out[w] = std::span(buf).subspan(w * n, n);
    return out;
}

// Cuts a buffer laid out as in views_of into one bytes object per way. PyList_SetItem takes over
// each object, so only the list needs freeing on failure.
PyObject* bytes_list_of(const std::vector<std::uint8_t>& buf, std::size_t ways, std::size_t n) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(ways));
    for (std::size_t w = 0; out != nullptr && w < ways; ++w) {
        PyObject* b = bytes_from(std::span(buf).subspan(w * n, n));
        if (b == nullptr)
            Py_CLEAR(out);
        else
            PyList_SetItem(out, static_cast<Py_ssize_t>(w), b);
    }
    return out;
}

template <std::size_t W>
PyObject* shake_multi(std::size_t rate, PyObject* list, const std::vector<std::size_t>& blocks) {
    korvix::SpansIn<W> in;
    if (!inputs_of<W>(list, &in)) return nullptr;
    korvix::ShakeMulti<W> x(rate, in);
    std::size_t total = 0;
    // total is the output of one way over all calls: block counts [1, 2] at rate 168 give 504
    // bytes.
    for (std::size_t c : blocks) total += c * rate;
    std::vector<std::uint8_t> buf(W * total), piece;
    std::size_t at = 0;
    for (std::size_t c : blocks) {
        const std::size_t n = c * rate;
        piece.assign(W * n, 0);
        // The same x serves every call, so each squeeze continues the streams where the last one
        // stopped. This lets a test compare different splits of the same output.
        x.squeeze_blocks(views_of<W>(piece, n));
        // In piece the ways are n bytes apart, in buf they are total bytes apart, so each way is
        // copied separately. With rate 168 and counts [1, 2], the second call has n = 336 and at =
        // 168, and way 1 moves from piece offset 336 to buf offset 504 + 168 = 672.
        for (std::size_t w = 0; w < W; ++w) std::memcpy(buf.data() + w * total + at, piece.data() + w * n, n);
        at += n;
    }
    return bytes_list_of(buf, W, total);
}

// shake_multi(rate, [4 or 8 inputs], [block counts]) -> the streams:
// ShakeMulti with the given rate, squeezed in calls of the given numbers of
// whole blocks.
PyObject* t_shake_multi(PyObject*, PyObject* args) {
    Py_ssize_t rate;
    PyObject *list, *counts;
    if (!PyArg_ParseTuple(args, "nOO", &rate, &list, &counts)) return nullptr;
    // The rates are in bytes: 168 is SHAKE128 (200 - 32) and 136 is SHAKE256 (200 - 64).
    if ((rate != 136 && rate != 168) || !PyList_Check(counts) || !PyList_Check(list) ||
        (PyList_Size(list) != 4 && PyList_Size(list) != 8)) {
        PyErr_SetString(PyExc_ValueError, "rate 136 or 168, 4 or 8 inputs and a list of block counts");
        return nullptr;
    }
    std::vector<std::size_t> blocks;
    for (Py_ssize_t i = 0; i < PyList_Size(counts); ++i) {
        const Py_ssize_t c = PyLong_AsSsize_t(PyList_GetItem(counts, i));
        // A real conversion error keeps its own exception; a genuine -1 falls through to the
        // negative-count error.
        if (c == -1 && PyErr_Occurred()) return nullptr;
        if (c < 0) {
            PyErr_SetString(PyExc_ValueError, "negative block count");
            return nullptr;
        }
        blocks.push_back(static_cast<std::size_t>(c));
    }
    const auto r = static_cast<std::size_t>(rate);
    return PyList_Size(list) == 4 ? shake_multi<4>(r, list, blocks) : shake_multi<8>(r, list, blocks);
}

// shake256_x4([4 inputs], n) -> 4 outputs of n bytes.
PyObject* t_shake256_x4(PyObject*, PyObject* args) {
    Py_ssize_t n;
    PyObject* list;
    korvix::SpansIn<4> in;
    if (!PyArg_ParseTuple(args, "On", &list, &n)) return nullptr;
    if (!PyList_Check(list) || PyList_Size(list) != 4) {
        PyErr_SetString(PyExc_ValueError, "expected a list of 4 bytes objects");
        return nullptr;
    }
    if (!inputs_of<4>(list, &in)) return nullptr;
    // Here n counts bytes and need not be a multiple of the rate, unlike the whole blocks of
    // t_shake_multi.
    std::vector<std::uint8_t> buf(4 * static_cast<std::size_t>(n));
    korvix::testing::shake256_x4(in, views_of<4>(buf, static_cast<std::size_t>(n)));
    return bytes_list_of(buf, 4, static_cast<std::size_t>(n));
}

PyMethodDef g_methods[] = {
    {"shake_multi", t_shake_multi, METH_VARARGS, nullptr},
    {"shake256_x4", t_shake256_x4, METH_VARARGS, nullptr},
    {"keccak_backends", t_keccak_backends, METH_NOARGS, nullptr},
    {"keccak_backend", t_keccak_backend, METH_NOARGS, nullptr},
    {"set_keccak_backend", t_set_keccak_backend, METH_O, nullptr},
    {"keccak_f1600_multi", t_keccak_f1600_multi, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The address of the file-local table is published through this object.
const korvix::py::Topic korvix::testing::g_topic_keccak_simd = {g_methods, nullptr};
