// SHA-256 and X25519 on a backend named as the dispatch names it
// (t.backends("sha256"), t.backends("x25519")), for the differential tests.
#include <algorithm>
#include <array>
#include <cstring>

#include "bindings/common/args.hpp"
#include "bindings/testing/topics.hpp"
#include "core/sha2/sha256_backends.hpp"
#include "core/x25519/x25519_backends.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

constexpr korvix::Sha256Backend kSha256Ids[] = {korvix::Sha256Backend::Portable, korvix::Sha256Backend::ShaNi};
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

// sha256(data, backend, step=0) -> digest; step > 0 feeds data in pieces of
// that many bytes (the incremental path), 0 in one update.
PyObject* t_sha256(PyObject*, PyObject* args) {
    PyObject* o;
    const char* name;
    Py_ssize_t step = 0;
    std::span<const std::uint8_t> data;
    korvix::Sha256Backend b{};
    if (!PyArg_ParseTuple(args, "Os|n", &o, &name, &step) || !convert_bytes(o, "data", &data) ||
        !backend_named(korvix::sha2_detail::sha256_dispatch, kSha256Ids, name, &b)) {
        return nullptr;
    }
    korvix::Sha256 h(b);
    const std::size_t piece = step > 0 ? static_cast<std::size_t>(step) : std::max<std::size_t>(data.size(), 1);
    for (std::size_t off = 0; off < data.size(); off += piece) {
        h.update(data.subspan(off, std::min(piece, data.size() - off)));
    }
    std::array<std::uint8_t, 32> digest;
    h.finish(digest);
    return bytes_from(digest);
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
    {"x25519_scalarmult", t_x25519_scalarmult, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_classical = {g_methods, nullptr};
