// SHA-256, SHA-512 and X25519 on a backend named as the dispatch names it
// (t.backends("sha256"), t.backends("sha512"), t.backends("x25519")), for
// the differential tests.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/testing/topics.hpp"
#include "core/sha2/hmac_sha512.hpp"
#include "core/sha2/sha256_backends.hpp"
#include "core/sha2/sha512_backends.hpp"
#include "core/x25519/x25519_backends.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

constexpr korvix::Sha256Backend kSha256Ids[] = {korvix::Sha256Backend::Portable, korvix::Sha256Backend::ShaNi};
constexpr korvix::Sha512Backend kSha512Ids[] = {korvix::Sha512Backend::Portable, korvix::Sha512Backend::Arm};
constexpr korvix::x25519::X25519Backend kX25519Ids[] = {
    korvix::x25519::X25519Backend::Portable, korvix::x25519::X25519Backend::Ifma, korvix::x25519::X25519Backend::Mulx};

// The backend of `dispatch` called `name` if this CPU runs it; false with
// ValueError set otherwise.
template <class Dispatch, class Id, std::size_t N>
bool backend_named(const Dispatch& dispatch, const Id (&ids)[N], const char* name, Id* out) {
    for (const Id id : ids) {
        const auto* entry = dispatch.entry_of(id);
        if (entry != nullptr && std::strcmp(entry->name, name) == 0 && dispatch.available(id)) {
            *out = id;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "%s backend %s not available", dispatch.primitive, name);
    return false;
}

// Hashes data on a backend of Hash: in one update, or (step > 0) in pieces of
// that many bytes (the incremental path).
template <class Hash, std::size_t Digest, class Dispatch, class Id, std::size_t N>
PyObject* hash_on_backend(PyObject* args, const Dispatch& dispatch, const Id (&ids)[N]) {
    PyObject* o;
    const char* name;
    Py_ssize_t step = 0;
    std::span<const std::uint8_t> data;
    Id b{};
    if (!PyArg_ParseTuple(args, "Os|n", &o, &name, &step) || !convert_bytes(o, "data", &data) ||
        !backend_named(dispatch, ids, name, &b)) {
        return nullptr;
    }
    Hash h(b);
    const std::size_t piece = step > 0 ? static_cast<std::size_t>(step) : std::max<std::size_t>(data.size(), 1);
    for (std::size_t off = 0; off < data.size(); off += piece) {
        h.update(data.subspan(off, std::min(piece, data.size() - off)));
    }
    std::array<std::uint8_t, Digest> digest;
    h.finish(digest);
    return bytes_from(digest);
}

// sha256(data, backend, step=0) -> digest.
PyObject* t_sha256(PyObject*, PyObject* args) {
    return hash_on_backend<korvix::Sha256, 32>(args, korvix::sha2_detail::sha256_dispatch, kSha256Ids);
}

// sha512(data, backend, step=0) -> digest.
PyObject* t_sha512(PyObject*, PyObject* args) {
    return hash_on_backend<korvix::Sha512, 64>(args, korvix::sha2_detail::sha512_dispatch, kSha512Ids);
}

// hkdf_sha512_expand(prk, info, length) -> okm: the expand step alone, with a
// PRK of any length and no cap on length here (the engine refuses past
// 255 * 64 bytes).
PyObject* t_hkdf_sha512_expand(PyObject*, PyObject* args) {
    PyObject *po, *io;
    Py_ssize_t length;
    std::span<const std::uint8_t> prk, info;
    if (!PyArg_ParseTuple(args, "OOn", &po, &io, &length) || !convert_bytes(po, "prk", &prk) ||
        !convert_bytes(io, "info", &info)) {
        return nullptr;
    }
    if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "length must not be negative");
        return nullptr;
    }
    std::vector<std::uint8_t> okm(static_cast<std::size_t>(length));
    const korvix::Status st = korvix::hkdf_sha512_expand(prk, info, okm);
    if (!st.ok()) return korvix::py::fail(st.error());
    return bytes_from(okm);
}

// x25519_scalarmult(k, u, backend) -> X25519(k, u), the all-zero value included.
PyObject* t_x25519_scalarmult(PyObject*, PyObject* args) {
    PyObject *ko, *uo;
    const char* name;
    std::span<const std::uint8_t> k, u;
    korvix::x25519::X25519Backend b{};
    if (!PyArg_ParseTuple(args, "OOs", &ko, &uo, &name) || !convert_bytes(ko, "k", &k) || !convert_bytes(uo, "u", &u) ||
        !backend_named(korvix::x25519::detail::x25519_dispatch, kX25519Ids, name, &b)) {
        return nullptr;
    }
    if (k.size() != 32 || u.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "k and u must be 32 bytes");
        return nullptr;
    }
    std::array<std::uint8_t, 32> out;
    korvix::x25519::scalarmult_with(b, k.first<32>(), u.first<32>(), out);
    return bytes_from(out);
}

PyMethodDef g_methods[] = {
    {"sha256", t_sha256, METH_VARARGS, nullptr},
    {"sha512", t_sha512, METH_VARARGS, nullptr},
    {"hkdf_sha512_expand", t_hkdf_sha512_expand, METH_VARARGS, nullptr},
    {"x25519_scalarmult", t_x25519_scalarmult, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_classical = {g_methods, nullptr};
