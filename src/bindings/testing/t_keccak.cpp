// Keccak, SHA3/SHAKE and the FIPS 203 hash functions, exposed for tests.
#include <array>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/testing/helpers.hpp"
#include "bindings/testing/topics.hpp"
#include "core/keccak/keccak.hpp"
#include "core/keccak/sha3.hpp"
#include "core/mlkem/hash.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using Xof = korvix::testing::XofReader;

// A list of bytes objects as byte views (the list keeps them alive).
bool bytes_list(PyObject* list, std::vector<std::span<const std::uint8_t>>* out) {
    // The loop below reads items with the PyList calls, which work on real lists only, so a tuple
    // or other sequence gets a TypeError here.
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "expected a list");
        return false;
    }
    const Py_ssize_t n = PyList_Size(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::span<const std::uint8_t> v;
        // PyList_GetItem lends its reference, so nothing is released here. On a bad item the views
        // gathered so far stay in out; the callers then return at once and never use them.
        if (!convert_bytes(PyList_GetItem(list, i), "item", &v)) return false;
        out->push_back(v);
    }
    return true;
}

PyObject* t_sha3_256(PyObject*, PyObject* args) {
    PyObject* o;
    std::span<const std::uint8_t> in;
    // The || stops at a failed parse, so convert_bytes never sees an o that was not set. The other
    // wrappers chain their checks in the same way.
    if (!PyArg_ParseTuple(args, "O", &o) || !convert_bytes(o, "in", &in)) return nullptr;
    std::array<std::uint8_t, 32> out;
    korvix::sha3_256(in, out);
    return bytes_from(out);
}

PyObject* t_sha3_512(PyObject*, PyObject* args) {
    PyObject* o;
    std::span<const std::uint8_t> in;
    if (!PyArg_ParseTuple(args, "O", &o) || !convert_bytes(o, "in", &in)) return nullptr;
    // The digest size is fixed by the array type: 64 bytes here against 32 for SHA3-256.
    std::array<std::uint8_t, 64> out;
    korvix::sha3_512(in, out);
    return bytes_from(out);
}

PyObject* t_shake256(PyObject*, PyObject* args) {
    PyObject* o;
    Py_ssize_t n;
    std::span<const std::uint8_t> in;
    if (!PyArg_ParseTuple(args, "On", &o, &n) || !convert_bytes(o, "in", &in)) return nullptr;
    // The vector's size is what tells shake256 how much output to produce; the call takes no
    // separate length.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    korvix::testing::shake256(in, out);
    return bytes_from(out);
}

// sha3_256_pieces([b1, b2, ...]): incremental SHA3-256 over the pieces.
PyObject* t_sha3_256_pieces(PyObject*, PyObject* args) {
    PyObject* list;
    std::vector<std::span<const std::uint8_t>> pieces;
    if (!PyArg_ParseTuple(args, "O", &list) || !bytes_list(list, &pieces)) return nullptr;
    korvix::Sha3_256 h;
    // SHA3 hashes the concatenation, so the cuts between pieces must not matter: [b"ab", b"c"] has
    // to give the digest that t_sha3_256 gives for b"abc". An empty list hashes the empty message.
    for (auto p : pieces) h.update(p);
    std::array<std::uint8_t, 32> out;
    h.finish(out);
    return bytes_from(out);
}

// shake128([pieces], [read sizes]): XofReader absorbing the pieces, then the
// reads in order, concatenated. A read size of -1 is one read_block().
PyObject* t_shake128(PyObject*, PyObject* args) {
    PyObject* list;
    PyObject* reads;
    std::vector<std::span<const std::uint8_t>> pieces;
    if (!PyArg_ParseTuple(args, "OO", &list, &reads) || !bytes_list(list, &pieces)) return nullptr;
    // bytes_list checked only the first argument, so the list of read sizes needs its own check
    // before the PyList calls in the loop.
    if (!PyList_Check(reads)) {
        PyErr_SetString(PyExc_TypeError, "expected a list of read sizes");
        return nullptr;
    }
    Xof x;
    // The order is fixed: absorb every piece, finalize once to close the input, and only then
    // read.
    for (auto p : pieces) x.absorb(p);
    x.finalize();
    std::vector<std::uint8_t> out;
    for (Py_ssize_t i = 0; i < PyList_Size(reads); ++i) {
        const Py_ssize_t n = PyLong_AsSsize_t(PyList_GetItem(reads, i));
        // Here -1 is both a legal request and the C API's error value, so PyErr_Occurred() has to
        // settle which one it is before the branch below takes it as read_block().
        if (n == -1 && PyErr_Occurred()) return nullptr;
        // The old size is where this read starts. out grows first and its span is made afterwards,
        // because resize may move the buffer. With sizes [10, -1] the block is written at offset
        // 10 and out ends with 10 + kRate bytes.
        const std::size_t at = out.size();
        if (n == -1) {
            out.resize(at + Xof::kRate);
            x.read_block(std::span<std::uint8_t, Xof::kRate>(out.data() + at, Xof::kRate));
        } else {
            out.resize(at + static_cast<std::size_t>(n));
            x.read(std::span<std::uint8_t>(out).subspan(at));
        }
    }
    return bytes_from(out);
}

// padded_block(data, rate, domain): the state's byte view after absorbing
// and padding, before the final permutation.
PyObject* t_padded_block(PyObject*, PyObject* args) {
    PyObject* o;
    Py_ssize_t rate;
    int domain;
    std::span<const std::uint8_t> in;
    if (!PyArg_ParseTuple(args, "Oni", &o, &rate, &domain) || !convert_bytes(o, "in", &in)) return nullptr;
    korvix::KeccakState s;
    korvix::sponge_absorb(s, static_cast<std::size_t>(rate), in);
    // The domain is cut to one byte; SHA3 uses 0x06 and SHAKE 0x1F.
    korvix::sponge_finalize(s, static_cast<std::size_t>(rate), static_cast<std::uint8_t>(domain));
    std::array<std::uint8_t, 200> view;
    // All 25 lanes of 8 bytes are returned, so a test sees the capacity bytes behind the rate as
    // well as the padded block.
    korvix::keccak_extract_bytes(s.lanes, 0, view);
    return bytes_from(view);
}

PyObject* t_hash_g(PyObject*, PyObject* args) {
    PyObject* o;
    std::span<const std::uint8_t> in;
    if (!PyArg_ParseTuple(args, "O", &o) || !convert_bytes(o, "in", &in)) return nullptr;
    std::array<std::uint8_t, 32> a, b;
    korvix::hash_g(in, a, b);
    // The N format takes over the two new bytes objects, so neither is released here. In FIPS 203,
    // G is SHA3-512 with its 64 bytes split into two 32-byte values.
    return Py_BuildValue("(NN)", bytes_from(a), bytes_from(b));
}

PyObject* t_hash_j(PyObject*, PyObject* args) {
    PyObject *oz, *oc;
    std::span<const std::uint8_t> z, c;
    if (!PyArg_ParseTuple(args, "OO", &oz, &oc) || !convert_bytes(oz, "z", &z) || !convert_bytes(oc, "c", &c))
        return nullptr;
    // first<32>() below requires at least 32 bytes. The test for equality also refuses a longer z
    // instead of cutting it.
    if (z.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "z must be 32 bytes");
        return nullptr;
    }
    std::array<std::uint8_t, 32> out;
    korvix::testing::hash_j(z.first<32>(), c, out);
    return bytes_from(out);
}

PyObject* t_prf(PyObject*, PyObject* args) {
    PyObject* os;
    int eta, b;
    std::span<const std::uint8_t> s;
    if (!PyArg_ParseTuple(args, "iOi", &eta, &os, &b) || !convert_bytes(os, "s", &s)) return nullptr;
    if (s.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "s must be 32 bytes");
        return nullptr;
    }
    // Centered binomial sampling uses 64 * eta bytes for 256 coefficients: 128 for eta 2 and 192
    // for eta 3.
    std::vector<std::uint8_t> out(64 * static_cast<std::size_t>(eta));
    korvix::testing::prf(s.first<32>(), static_cast<std::uint8_t>(b), out);
    return bytes_from(out);
}

// The all-null row ends the table; new entries go before it.
PyMethodDef g_methods[] = {
    {"sha3_256", t_sha3_256, METH_VARARGS, nullptr}, {"sha3_512", t_sha3_512, METH_VARARGS, nullptr},
    {"shake256", t_shake256, METH_VARARGS, nullptr}, {"sha3_256_pieces", t_sha3_256_pieces, METH_VARARGS, nullptr},
    {"shake128", t_shake128, METH_VARARGS, nullptr}, {"padded_block", t_padded_block, METH_VARARGS, nullptr},
    {"hash_g", t_hash_g, METH_VARARGS, nullptr},     {"hash_j", t_hash_j, METH_VARARGS, nullptr},
    {"prf", t_prf, METH_VARARGS, nullptr},           {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// g_methods sits in the unnamed namespace, so this object is how code outside reaches the table.
const korvix::py::Topic korvix::testing::g_topic_keccak = {g_methods, nullptr};
