// SHA-256 and X25519 on each backend, by name, for the differential tests.
#include <array>
#include <cstring>

#include "core/sha2/sha256.hpp"
#include "core/x25519/x25519.hpp"
#include "testing/registry.hpp"

namespace {

using korvix::testing::bytes_view;
using korvix::testing::to_bytes;

// Pairs the name used from Python with the enum value. The templates below rely on the fields
// being called name and backend, as in X25519Name.
struct Sha256Name {
    const char* name;
    korvix::Sha256Backend backend;
};
// A new backend needs a row here to be listed or selected; the row order is the order of the
// returned list.
constexpr Sha256Name kSha256Backends[] = {
    {"portable", korvix::Sha256Backend::Portable},
    {"sha_ni", korvix::Sha256Backend::ShaNi},
};

struct X25519Name {
    const char* name;
    korvix::X25519Backend backend;
};
constexpr X25519Name kX25519Backends[] = {
    {"portable", korvix::X25519Backend::Portable},
    {"ifma", korvix::X25519Backend::Ifma},
};

// The names of the entries available on this CPU, as a list.
template <class Entry, std::size_t N, class Available>
PyObject* available_names(const Entry (&entries)[N], Available available) {
    std::vector<const char*> names;
    for (const Entry& e : entries) {
        if (available(e.backend)) names.push_back(e.name);
    }
    return korvix::testing::str_list(names);
}

// The entry called `name` if this CPU runs it; null with ValueError otherwise.
template <class Entry, std::size_t N, class Available>
const Entry* find_backend(const Entry (&entries)[N], const char* name, Available available) {
    // The result points into the static table, so it stays valid and nobody frees it. An unknown
    // name and a backend this CPU lacks end in the same ValueError.
    for (const Entry& e : entries) {
        if (std::strcmp(e.name, name) == 0 && available(e.backend)) return &e;
    }
    PyErr_Format(PyExc_ValueError, "backend %s not available", name);
    return nullptr;
}

PyObject* t_sha256_backends(PyObject*, PyObject*) {
    return available_names(kSha256Backends, korvix::sha256_backend_available);
}

// sha256(data, backend, step=0) -> digest; step > 0 feeds data in pieces of
// that many bytes (the incremental path), 0 in one update.
PyObject* t_sha256(PyObject*, PyObject* args) {
    PyObject* o;
    const char* name;
    Py_ssize_t step = 0;
    std::span<const std::uint8_t> data;
    if (!PyArg_ParseTuple(args, "Os|n", &o, &name, &step) || !bytes_view(o, &data)) return nullptr;
    const Sha256Name* b = find_backend(kSha256Backends, name, korvix::sha256_backend_available);
    if (b == nullptr) return nullptr;
    korvix::Sha256 h(b->backend);
    // A zero or negative step means one piece of the full length. With 150 bytes and step 64 the
    // updates get 64, 64 and 22 bytes, the last cut short by std::min. Empty data makes piece 0,
    // but the loop then never runs, so it cannot spin and the digest is that of the empty message.
    const std::size_t piece = step > 0 ? static_cast<std::size_t>(step) : data.size();
    for (std::size_t off = 0; off < data.size(); off += piece) {
        h.update(data.subspan(off, std::min(piece, data.size() - off)));
    }
    std::array<std::uint8_t, 32> digest;
    h.finish(digest);
    return to_bytes(digest);
}

PyObject* t_x25519_backends(PyObject*, PyObject*) {
    return available_names(kX25519Backends, korvix::x25519_backend_available);
}

// x25519_scalarmult(k, u, backend) -> X25519(k, u), the all-zero value included.
PyObject* t_x25519_scalarmult(PyObject*, PyObject* args) {
    PyObject *ko, *uo;
    const char* name;
    std::span<const std::uint8_t> k, u;
    if (!PyArg_ParseTuple(args, "OOs", &ko, &uo, &name) || !bytes_view(ko, &k) || !bytes_view(uo, &u)) {
        return nullptr;
    }
    // first<32>() below has undefined behaviour on a shorter span, so both lengths are checked
    // before it is reached.
    if (k.size() != 32 || u.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "k and u must be 32 bytes");
        return nullptr;
    }
    // Looked up after the length check, so a call with both a bad length and a bad name reports
    // the length.
    const X25519Name* b = find_backend(kX25519Backends, name, korvix::x25519_backend_available);
    if (b == nullptr) return nullptr;
    std::array<std::uint8_t, 32> out;
    korvix::x25519_scalarmult_with(b->backend, k.first<32>(), u.first<32>(), out);
    return to_bytes(out);
}

// These names are what Python sees. The METH_NOARGS entries ignore both parameters; the others
// parse an argument tuple.
const korvix::testing::TestingRegistrar registrar{
    {"sha256_backends", t_sha256_backends, METH_NOARGS, nullptr},
    {"sha256", t_sha256, METH_VARARGS, nullptr},
    {"x25519_backends", t_x25519_backends, METH_NOARGS, nullptr},
    {"x25519_scalarmult", t_x25519_scalarmult, METH_VARARGS, nullptr},
};

}  // namespace
