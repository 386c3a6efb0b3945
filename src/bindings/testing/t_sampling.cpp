// ML-KEM sampling on the multi-way Keccak: the rejection parser, the
// transposed matrix, batched noise and runs mixing them, exposed for tests.
#include <array>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "core/keccak/sha3.hpp"
#include "core/mlkem/sampling.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using korvix::mlkem::Polynomial;

// A list of Python ints from 16-bit values; null with an exception on failure.
PyObject* int_list(std::span<const std::uint16_t> v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    for (std::size_t i = 0; list != nullptr && i < v.size(); ++i) {
        PyObject* n = PyLong_FromLong(v[i]);
        if (n == nullptr)
            Py_CLEAR(list);
        else
            PyList_SetItem(list, static_cast<Py_ssize_t>(i), n);
    }
    return list;
}

// A list holding int_list() of each polynomial.
PyObject* poly_lists(std::span<const Polynomial> polys) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(polys.size()));
    for (std::size_t i = 0; list != nullptr && i < polys.size(); ++i) {
        PyObject* p = int_list(polys[i].c);
        if (p == nullptr)
            Py_CLEAR(list);
        else
            PyList_SetItem(list, static_cast<Py_ssize_t>(i), p);
    }
    return list;
}

bool seed32(PyObject* o, std::span<const std::uint8_t>* s) {
    if (!convert_bytes(o, "seed", s)) return false;
    if (s->size() != 32) {
        PyErr_SetString(PyExc_ValueError, "a seed is 32 bytes");
        return false;
    }
    return true;
}

// rej_uniform(buf) -> the accepted candidates of buf (a multiple of 24 bytes),
// parsed by the current backend.
PyObject* t_rej_uniform(PyObject*, PyObject* arg) {
    std::span<const std::uint8_t> buf;
    if (!convert_bytes(arg, "buf", &buf)) return nullptr;
    if (buf.size() % 24 != 0) {
        PyErr_SetString(PyExc_ValueError, "length must be a multiple of 24");
        return nullptr;
    }
    std::vector<std::uint16_t> out(2 * buf.size() / 3 + korvix::mlkem::kRejectionSlack);
    const std::size_t n = korvix::mlkem::rej_uniform(out, 0, buf);
    return int_list(std::span(out).first(n));
}

// generate_matrix_transposed(rho, k) -> the transpose of A-hat (k*k
// polynomials, row by row), transposed from generate_matrix.
PyObject* t_generate_matrix_transposed(PyObject*, PyObject* args) {
    PyObject* o;
    Py_ssize_t k;
    std::span<const std::uint8_t> rho;
    if (!PyArg_ParseTuple(args, "On", &o, &k) || !seed32(o, &rho)) return nullptr;
    if (k < 1 || k > 4) {
        PyErr_SetString(PyExc_ValueError, "k out of range");
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(k);
    std::vector<Polynomial> a(n * n), at(n * n);
    korvix::mlkem::generate_matrix(rho.first<32>(), n, a);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) at[n * i + j] = a[n * j + i];
    }
    return poly_lists(at);
}

// Noise jobs from a list of (nonce, eta), each writing to its entry of
// `polys`; false with an exception on a bad list.
bool noise_jobs(PyObject* list, std::vector<Polynomial>& polys, std::vector<korvix::mlkem::NoiseJob>& jobs) {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "expected a list of (nonce, eta)");
        return false;
    }
    const auto n = static_cast<std::size_t>(PyList_Size(list));
    polys.assign(n, Polynomial{});
    jobs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        int nonce, eta;
        if (!PyArg_ParseTuple(PyList_GetItem(list, static_cast<Py_ssize_t>(i)), "ii", &nonce, &eta)) return false;
        if (eta != 2 && eta != 3) {
            PyErr_SetString(PyExc_ValueError, "eta must be 2 or 3");
            return false;
        }
        jobs[i] = {&polys[i], static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(eta)};
    }
    return true;
}

// sample_poly_cbd_batch(seed, [(nonce, eta), ...]) -> one polynomial per job.
PyObject* t_sample_poly_cbd_batch(PyObject*, PyObject* args) {
    PyObject *o, *jobs_list;
    std::span<const std::uint8_t> seed;
    std::vector<Polynomial> polys;
    std::vector<korvix::mlkem::NoiseJob> jobs;
    if (!PyArg_ParseTuple(args, "OO", &o, &jobs_list) || !seed32(o, &seed) || !noise_jobs(jobs_list, polys, jobs)) {
        return nullptr;
    }
    korvix::mlkem::sample_poly_cbd_batch(seed.first<32>(), jobs);
    return poly_lists(polys);
}

// matrix_with_noise(rho, k, count, seed, [(nonce, eta), ...]) -> (the first
// `count` entries of A-hat, one noise polynomial per job), all from one run.
PyObject* t_matrix_with_noise(PyObject*, PyObject* args) {
    PyObject *o, *os, *jobs_list;
    Py_ssize_t k, count;
    std::span<const std::uint8_t> rho, seed;
    std::vector<Polynomial> polys;
    std::vector<korvix::mlkem::NoiseJob> jobs;
    if (!PyArg_ParseTuple(args, "OnnOO", &o, &k, &count, &os, &jobs_list) || !seed32(o, &rho) || !seed32(os, &seed) ||
        !noise_jobs(jobs_list, polys, jobs)) {
        return nullptr;
    }
    if (k < 1 || k > 4 || count < 0 || count > k * k) {
        PyErr_SetString(PyExc_ValueError, "k or count out of range");
        return nullptr;
    }
    std::vector<Polynomial> m(static_cast<std::size_t>(count));
    korvix::mlkem::generate_matrix(rho.first<32>(), static_cast<std::size_t>(k), m, {seed, jobs});
    return Py_BuildValue("(NN)", poly_lists(m), poly_lists(polys));
}

// matrix_with_hash(rho, k, a, b, domain[, seed, [(nonce, eta), ...]]) ->
// (k*k polynomials of the transpose, the 32-byte hash of a || b with that
// domain byte, one noise polynomial per job), all from one run.
PyObject* t_matrix_with_hash(PyObject*, PyObject* args) {
    PyObject *o, *oa, *ob, *os = nullptr, *jobs_list = nullptr;
    Py_ssize_t k;
    int domain;
    std::span<const std::uint8_t> rho, a, b, seed;
    std::vector<Polynomial> polys;
    std::vector<korvix::mlkem::NoiseJob> jobs;
    if (!PyArg_ParseTuple(args, "OnOOi|OO", &o, &k, &oa, &ob, &domain, &os, &jobs_list) || !seed32(o, &rho) ||
        !convert_bytes(oa, "a", &a) || !convert_bytes(ob, "b", &b)) {
        return nullptr;
    }
    if (jobs_list != nullptr && (!seed32(os, &seed) || !noise_jobs(jobs_list, polys, jobs))) return nullptr;
    if (k < 1 || k > 4 || (domain != 0x06 && domain != 0x1F)) {
        PyErr_SetString(PyExc_ValueError, "k out of range or unknown domain");
        return nullptr;
    }
    std::vector<Polynomial> m(static_cast<std::size_t>(k * k));
    std::array<std::uint8_t, 32> digest;
    korvix::mlkem::generate_matrix_transposed_with_hash(rho.first<32>(), static_cast<std::size_t>(k), m,
                                                        {a, b, static_cast<std::uint8_t>(domain), digest},
                                                        {seed, jobs});
    return Py_BuildValue("(NNN)", poly_lists(m), bytes_from(digest), poly_lists(polys));
}

// matrix_row_with_absorb(rho, k, row, prefix, rest) -> (row `row` of A-hat,
// SHA3-256(prefix || rest) continued from the sponge the hash lane left).
PyObject* t_matrix_row_with_absorb(PyObject*, PyObject* args) {
    PyObject *o, *op, *orest;
    Py_ssize_t k, row;
    std::span<const std::uint8_t> rho, prefix, rest;
    if (!PyArg_ParseTuple(args, "OnnOO", &o, &k, &row, &op, &orest) || !seed32(o, &rho) ||
        !convert_bytes(op, "prefix", &prefix) || !convert_bytes(orest, "rest", &rest)) {
        return nullptr;
    }
    if (k < 1 || k > 4 || row < 0 || row >= k) {
        PyErr_SetString(PyExc_ValueError, "k or row out of range");
        return nullptr;
    }
    std::vector<Polynomial> m(static_cast<std::size_t>(k));
    korvix::KeccakState sponge;
    korvix::mlkem::generate_matrix_row_with_absorb(rho.first<32>(), static_cast<std::size_t>(k),
                                                   static_cast<std::size_t>(row), m, prefix, sponge);
    constexpr std::size_t rate = korvix::Sha3_256::kBlockSize;
    korvix::sponge_absorb(sponge, rate, prefix.subspan(prefix.size() - prefix.size() % rate));
    korvix::sponge_absorb(sponge, rate, rest);
    korvix::sponge_finalize(sponge, rate, korvix::kSha3DomainByte);
    std::array<std::uint8_t, 32> digest;
    korvix::sponge_squeeze(sponge, rate, digest);
    return Py_BuildValue("(NN)", poly_lists(m), bytes_from(digest));
}

PyMethodDef g_methods[] = {
    {"matrix_row_with_absorb", t_matrix_row_with_absorb, METH_VARARGS, nullptr},
    {"matrix_with_hash", t_matrix_with_hash, METH_VARARGS, nullptr},
    {"matrix_with_noise", t_matrix_with_noise, METH_VARARGS, nullptr},
    {"rej_uniform", t_rej_uniform, METH_O, nullptr},
    {"generate_matrix_transposed", t_generate_matrix_transposed, METH_VARARGS, nullptr},
    {"sample_poly_cbd_batch", t_sample_poly_cbd_batch, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_sampling = {g_methods, nullptr};
