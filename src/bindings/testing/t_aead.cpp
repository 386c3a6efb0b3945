// AES-256-GCM backends, the stream engine objects and the Transit Package for
// the test suite and the benchmark. Keyed objects live in capsules; engine
// results reach Python as (True, value) or (False, kind name, message or None).
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "bindings/common/args.hpp"
#include "bindings/testing/aead_calls.hpp"
#include "bindings/testing/topics.hpp"
#include "stream.hpp"
#include "transit/transit.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace korvix {

// Moves a stream object's chunk index, to reach the 2^32 - 1 limit in tests.
struct StreamTestAccess {
    static void set_index(StreamEncryptor& e, std::uint32_t i) noexcept { e.c_.chunk_index = i; }
    static void set_index(StreamDecryptor& d, std::uint32_t i) noexcept { d.c_.chunk_index = i; }
};

}  // namespace korvix

namespace {

using korvix::aead::Aes128Gcm;
using korvix::aead::Aes256Gcm;
using korvix::aead::GcmBackend;
using Bytes = std::span<const std::uint8_t>;

constexpr const char* kGcmCapsule = "korvix.testing.AesGcm";
constexpr int kGcmBackendCount = 5;

// An AES-256-GCM or an AES-128-GCM key (exactly one of the two is set).
struct AnyGcm {
    Aes256Gcm* k256 = nullptr;
    Aes128Gcm* k128 = nullptr;

    AnyGcm() = default;
    AnyGcm(const AnyGcm&) = delete;
    AnyGcm& operator=(const AnyGcm&) = delete;
    ~AnyGcm() {
        delete k256;
        delete k128;
    }
    GcmBackend backend() const noexcept { return k256 != nullptr ? k256->backend() : k128->backend(); }
    bool seal(std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes in, std::span<std::uint8_t> out,
              std::span<std::uint8_t, 16> tag) const noexcept {
        return k256 != nullptr ? k256->seal(nonce, aad, in, out, tag) : k128->seal(nonce, aad, in, out, tag);
    }
    bool open(std::span<const std::uint8_t, 12> nonce, Bytes aad, Bytes in, std::span<const std::uint8_t, 16> tag,
              std::span<std::uint8_t> out) const noexcept {
        return k256 != nullptr ? k256->open(nonce, aad, in, tag, out) : k128->open(nonce, aad, in, tag, out);
    }
};

void free_gcm(PyObject* capsule) { delete static_cast<AnyGcm*>(PyCapsule_GetPointer(capsule, kGcmCapsule)); }

AnyGcm* gcm_from(PyObject* capsule) { return static_cast<AnyGcm*>(PyCapsule_GetPointer(capsule, kGcmCapsule)); }

// A new key of the given size on backend b (or the one in use if b < 0).
template <class Key, std::size_t N>
Key* new_key(Bytes key, int b) {
    const std::span<const std::uint8_t, N> k(key.data(), N);
    return b < 0 ? new (std::nothrow) Key(k) : new (std::nothrow) Key(k, static_cast<GcmBackend>(b));
}

// gcm_backends() -> tuple of the available backend numbers (0 portable, 1 AES-NI, 2 VAES-256, 3 VAES-512,
// 4 Armv8).
PyObject* gcm_backends(PyObject*, PyObject*) {
    return korvix::testing::backend_list(kGcmBackendCount, korvix::aead::backend_available);
}

// gcm_best_backend() -> int
PyObject* gcm_best_backend(PyObject*, PyObject*) {
    return PyLong_FromLong(static_cast<long>(korvix::aead::best_backend()));
}

// gcm_key(key: bytes[32] or bytes[16], backend: int = the one in use) -> capsule
PyObject* gcm_key(PyObject*, PyObject* args) {
    PyObject* k = nullptr;
    int backend = -1;
    Bytes key;
    if (!PyArg_ParseTuple(args, "O|i", &k, &backend) || !convert_bytes(k, "key", &key)) return nullptr;
    if (key.size() != 32 && key.size() != 16) {
        PyErr_SetString(PyExc_ValueError, "key must be 16 or 32 bytes");
        return nullptr;
    }
    GcmBackend b;
    if (backend >= 0 && !korvix::testing::backend_arg(backend, kGcmBackendCount, korvix::aead::backend_available, &b)) {
        return nullptr;
    }
    auto* g = new (std::nothrow) AnyGcm;
    if (g == nullptr) return PyErr_NoMemory();
    if (key.size() == 32) {
        g->k256 = new_key<Aes256Gcm, 32>(key, backend);
    } else {
        g->k128 = new_key<Aes128Gcm, 16>(key, backend);
    }
    if (g->k256 == nullptr && g->k128 == nullptr) {
        delete g;
        return PyErr_NoMemory();
    }
    return korvix::testing::key_capsule(g, kGcmCapsule, free_gcm);
}

// gcm_backend_of(capsule) -> int
PyObject* gcm_backend_of(PyObject*, PyObject* cap) { return korvix::testing::backend_of(cap, gcm_from); }

// gcm_seal(key, nonce, aad, plaintext, mode=0) / gcm_open(...): see aead_calls.hpp.
PyObject* gcm_seal(PyObject*, PyObject* args) { return korvix::testing::aead_seal(args, gcm_from); }
PyObject* gcm_open(PyObject*, PyObject* args) { return korvix::testing::aead_open(args, gcm_from); }

// gcm_seal_refuses_oversized(key) -> bool: seal of kMaxPlaintext + 1 bytes is
// refused without touching them (they lie in an inaccessible mapping).
PyObject* gcm_seal_refuses_oversized(PyObject*, PyObject* cap) {
    const AnyGcm* g = gcm_from(cap);
    if (g == nullptr) return nullptr;
    const std::size_t n = Aes256Gcm::kMaxPlaintext + 1;
    void* region = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return PyErr_SetFromErrno(PyExc_OSError);
    const std::span<std::uint8_t> big(static_cast<std::uint8_t*>(region), n);
    const std::uint8_t nonce[12] = {};
    std::uint8_t tag[16];
    const bool sealed = g->seal(nonce, {}, big, big, tag);
    munmap(region, n);
    return PyBool_FromLong(!sealed);
}

// --- engine results ------------------------------------------------------------

PyObject* error_tuple(const korvix::Error& e) {
    static constexpr const char* kKinds[] = {
        "InvalidParameter", "Rng", "Decapsulation", "Decryption", "Base64Decode", "KeySerialization", "InternalFault"};
    const char* kind = kKinds[static_cast<std::size_t>(e.kind)];
    if (e.message == nullptr) return Py_BuildValue("(OsO)", Py_False, kind, Py_None);
    return Py_BuildValue("(Oss)", Py_False, kind, e.message);
}

// (True, value) taking over the new reference `value`, or NULL if it is NULL.
PyObject* ok_tuple(PyObject* value) {
    if (value == nullptr) return nullptr;
    return Py_BuildValue("(ON)", Py_True, value);
}

PyObject* status_tuple(const korvix::Status& s) {
    if (!s) return error_tuple(s.error());
    Py_INCREF(Py_None);
    return ok_tuple(Py_None);
}

PyObject* bytes_result(const korvix::Result<std::vector<std::uint8_t>>& r) {
    if (!r) return error_tuple(r.error());
    return ok_tuple(bytes_from(r.value()));
}

bool level_arg(int index, korvix::SecurityLevel* level) {
    if (index < 0 || index > 2) {
        PyErr_SetString(PyExc_ValueError, "level index must be 0, 1 or 2");
        return false;
    }
    *level = static_cast<korvix::SecurityLevel>(index);
    return true;
}

// --- stream objects ----------------------------------------------------------------

using korvix::StreamDecryptor;
using korvix::StreamEncryptor;

constexpr const char* kEncCapsule = "korvix.testing.StreamEncryptor";
constexpr const char* kDecCapsule = "korvix.testing.StreamDecryptor";

// Empty once finalized.
template <class Engine>
struct Holder {
    std::optional<Engine> engine;
};

template <class Engine>
const char* capsule_name() {
    return std::is_same_v<Engine, StreamEncryptor> ? kEncCapsule : kDecCapsule;
}

template <class Engine>
void free_holder(PyObject* cap) {
    delete static_cast<Holder<Engine>*>(PyCapsule_GetPointer(cap, capsule_name<Engine>()));
}

template <class Engine>
Holder<Engine>* holder_from(PyObject* cap) {
    return static_cast<Holder<Engine>*>(PyCapsule_GetPointer(cap, capsule_name<Engine>()));
}

// The engine inside a capsule, or NULL with ValueError once finalized.
template <class Engine>
Engine* engine_from(PyObject* cap) {
    Holder<Engine>* h = holder_from<Engine>(cap);
    if (h == nullptr) return nullptr;
    if (!h->engine) {
        PyErr_SetString(PyExc_ValueError, "finalized");
        return nullptr;
    }
    return &*h->engine;
}

// stream_encryptor(key, base_nonce, chunk_size) / stream_decryptor(...) -> result with a capsule
template <class Engine>
PyObject* stream_create(PyObject*, PyObject* args) {
    PyObject *k = nullptr, *n = nullptr;
    unsigned long chunk_size = 0;
    Bytes key, nonce;
    if (!PyArg_ParseTuple(args, "OOk", &k, &n, &chunk_size) || !convert_bytes(k, "key", &key) ||
        !convert_bytes(n, "nonce", &nonce)) {
        return nullptr;
    }
    if (key.size() != 32 || nonce.size() != 12 || chunk_size > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_ValueError, "32-byte key, 12-byte nonce, u32 chunk size");
        return nullptr;
    }
    korvix::Result<Engine> r =
        Engine::create(key.first<32>(), nonce.first<12>(), static_cast<std::uint32_t>(chunk_size));
    if (!r) return error_tuple(r.error());
    auto* h = new (std::nothrow) Holder<Engine>{std::optional<Engine>(r.take())};
    if (h == nullptr) return PyErr_NoMemory();
    PyObject* cap = PyCapsule_New(h, capsule_name<Engine>(), free_holder<Engine>);
    if (cap == nullptr) delete h;
    return ok_tuple(cap);
}

// stream_encrypt_chunk(enc, plaintext) -> result with the frame
PyObject* stream_encrypt_chunk(PyObject*, PyObject* args) {
    PyObject *cap = nullptr, *p = nullptr;
    Bytes plaintext;
    if (!PyArg_ParseTuple(args, "OO", &cap, &p) || !convert_bytes(p, "plaintext", &plaintext)) return nullptr;
    StreamEncryptor* e = engine_from<StreamEncryptor>(cap);
    if (e == nullptr) return nullptr;
    return bytes_result(e->encrypt_chunk(plaintext));
}

// stream_finalize(enc) -> result with the EOF marker; the capsule is finalized.
PyObject* stream_finalize(PyObject*, PyObject* cap) {
    Holder<StreamEncryptor>* h = holder_from<StreamEncryptor>(cap);
    if (engine_from<StreamEncryptor>(cap) == nullptr) return nullptr;
    StreamEncryptor engine = std::move(*h->engine);
    h->engine.reset();
    std::uint8_t marker[korvix::kEofMarkerSize];
    const korvix::Status s = std::move(engine).finalize(marker);
    if (!s) return error_tuple(s.error());
    return ok_tuple(bytes_from(marker));
}

// stream_encryptor_state(enc) -> (chunk_index, chunk_size, base_nonce)
PyObject* stream_encryptor_state(PyObject*, PyObject* cap) {
    StreamEncryptor* e = engine_from<StreamEncryptor>(cap);
    if (e == nullptr) return nullptr;
    return Py_BuildValue("(kkN)", static_cast<unsigned long>(e->chunk_index()),
                         static_cast<unsigned long>(e->chunk_size()), bytes_from(e->base_nonce()));
}

bool tag_arg(PyObject* o, std::span<const std::uint8_t, 16>* tag) {
    Bytes b;
    if (!convert_bytes(o, "b", &b)) return false;
    if (b.size() != 16) {
        PyErr_SetString(PyExc_ValueError, "tag must be 16 bytes");
        return false;
    }
    *tag = b.first<16>();
    return true;
}

// stream_decrypt_chunk(dec, ciphertext, tag) -> result with the plaintext
PyObject* stream_decrypt_chunk(PyObject*, PyObject* args) {
    PyObject *cap = nullptr, *c = nullptr, *t = nullptr;
    Bytes ciphertext;
    std::span<const std::uint8_t, 16> tag(static_cast<const std::uint8_t*>(nullptr), 16);
    if (!PyArg_ParseTuple(args, "OOO", &cap, &c, &t) || !convert_bytes(c, "ciphertext", &ciphertext) ||
        !tag_arg(t, &tag)) {
        return nullptr;
    }
    StreamDecryptor* d = engine_from<StreamDecryptor>(cap);
    if (d == nullptr) return nullptr;
    return bytes_result(d->decrypt_chunk(ciphertext, tag));
}

// stream_process_eof(dec, tag) -> result with None
PyObject* stream_process_eof(PyObject*, PyObject* args) {
    PyObject *cap = nullptr, *t = nullptr;
    std::span<const std::uint8_t, 16> tag(static_cast<const std::uint8_t*>(nullptr), 16);
    if (!PyArg_ParseTuple(args, "OO", &cap, &t) || !tag_arg(t, &tag)) return nullptr;
    StreamDecryptor* d = engine_from<StreamDecryptor>(cap);
    if (d == nullptr) return nullptr;
    return status_tuple(d->process_eof(tag));
}

// stream_decryptor_state(dec) -> (chunk_index, chunk_size, eof_seen)
PyObject* stream_decryptor_state(PyObject*, PyObject* cap) {
    StreamDecryptor* d = engine_from<StreamDecryptor>(cap);
    if (d == nullptr) return nullptr;
    return Py_BuildValue("(kkO)", static_cast<unsigned long>(d->chunk_index()),
                         static_cast<unsigned long>(d->chunk_size()), d->eof_seen() ? Py_True : Py_False);
}

// stream_set_index(enc or dec, index)
PyObject* stream_set_index(PyObject*, PyObject* args) {
    PyObject* cap = nullptr;
    unsigned long index = 0;
    if (!PyArg_ParseTuple(args, "Ok", &cap, &index)) return nullptr;
    const auto i = static_cast<std::uint32_t>(index);
    if (PyCapsule_IsValid(cap, kEncCapsule)) {
        StreamEncryptor* e = engine_from<StreamEncryptor>(cap);
        if (e == nullptr) return nullptr;
        korvix::StreamTestAccess::set_index(*e, i);
    } else {
        StreamDecryptor* d = engine_from<StreamDecryptor>(cap);
        if (d == nullptr) return nullptr;
        korvix::StreamTestAccess::set_index(*d, i);
    }
    Py_RETURN_NONE;
}

// stream_write_header(capsule, base_nonce, chunk_size) -> header
PyObject* stream_write_header(PyObject*, PyObject* args) {
    PyObject *c = nullptr, *n = nullptr;
    unsigned long chunk_size = 0;
    Bytes capsule, nonce;
    if (!PyArg_ParseTuple(args, "OOk", &c, &n, &chunk_size) || !convert_bytes(c, "capsule", &capsule) ||
        !convert_bytes(n, "nonce", &nonce)) {
        return nullptr;
    }
    if (nonce.size() != 12) {
        PyErr_SetString(PyExc_ValueError, "nonce must be 12 bytes");
        return nullptr;
    }
    std::vector<std::uint8_t> out(capsule.size() + korvix::kStreamHeaderExtra);
    korvix::write_stream_header(capsule, nonce.first<12>(), static_cast<std::uint32_t>(chunk_size), out);
    return bytes_from(out);
}

// stream_split_header(header, level) -> result with (capsule, base_nonce, chunk_size)
PyObject* stream_split_header(PyObject*, PyObject* args) {
    PyObject* hdr = nullptr;
    int li = 0;
    Bytes header;
    korvix::SecurityLevel level;
    if (!PyArg_ParseTuple(args, "Oi", &hdr, &li) || !convert_bytes(hdr, "header", &header) || !level_arg(li, &level)) {
        return nullptr;
    }
    const korvix::Result<korvix::StreamHeaderView> r = korvix::split_stream_header(header, level);
    if (!r) return error_tuple(r.error());
    const korvix::StreamHeaderView& v = r.value();
    return ok_tuple(Py_BuildValue("(NNk)", bytes_from(v.capsule), bytes_from(v.base_nonce),
                                  static_cast<unsigned long>(v.chunk_size)));
}

// --- Transit Package ---------------------------------------------------------------

// (bytes, bytes, level index) arguments.
bool hybrid_args(PyObject* args, Bytes* first, Bytes* second, korvix::SecurityLevel* level) {
    PyObject *a = nullptr, *b = nullptr;
    int li = 0;
    return PyArg_ParseTuple(args, "OOi", &a, &b, &li) && convert_bytes(a, "first", first) &&
           convert_bytes(b, "second", second) && level_arg(li, level);
}

// hybrid_encrypt(public_key, plaintext, level) -> result with the package
PyObject* hybrid_encrypt(PyObject*, PyObject* args) {
    Bytes public_key, plaintext;
    korvix::SecurityLevel level;
    if (!hybrid_args(args, &public_key, &plaintext, &level)) return nullptr;
    std::vector<std::uint8_t> package(korvix::transit::package_size(level, plaintext.size()));
    const korvix::Status s = korvix::transit::encrypt(public_key, plaintext, level, package);
    if (!s) return error_tuple(s.error());
    return ok_tuple(bytes_from(package));
}

// hybrid_decrypt(package, secret_key, level) -> result with the plaintext
PyObject* hybrid_decrypt(PyObject*, PyObject* args) {
    Bytes package, secret_key;
    korvix::SecurityLevel level;
    if (!hybrid_args(args, &package, &secret_key, &level)) return nullptr;
    const korvix::Result<std::size_t> n = korvix::transit::plaintext_size(package.size(), level);
    if (!n) return error_tuple(n.error());
    std::vector<std::uint8_t> plaintext(n.value(), 0xA5);
    const korvix::Status s = korvix::transit::decrypt(package, secret_key, level, plaintext);
    if (!s) {
        // A failed open must leave nothing behind: report any non-zero byte.
        for (std::uint8_t b : plaintext) {
            if (s.error().kind == korvix::ErrorKind::Decryption && b != 0) {
                return Py_BuildValue("(Oss)", Py_False, "InternalFault", "plaintext left behind");
            }
        }
        return error_tuple(s.error());
    }
    return ok_tuple(bytes_from(plaintext));
}

PyMethodDef g_methods[] = {
    {"gcm_backends", gcm_backends, METH_NOARGS, "Available AES-GCM backends."},
    {"gcm_best_backend", gcm_best_backend, METH_NOARGS, "The backend chosen by default."},
    {"gcm_key", gcm_key, METH_VARARGS, "Keyed AES-256-GCM or AES-128-GCM object (capsule)."},
    {"gcm_backend_of", gcm_backend_of, METH_O, "Backend of a keyed object."},
    {"gcm_seal", gcm_seal, METH_VARARGS, "Seal: ciphertext || tag."},
    {"gcm_open", gcm_open, METH_VARARGS, "Open: (ok, output buffer)."},
    {"gcm_seal_refuses_oversized", gcm_seal_refuses_oversized, METH_O, "Seal refuses 2^36 - 31 bytes."},
    {"stream_encryptor", stream_create<StreamEncryptor>, METH_VARARGS, "StreamEncryptor::create."},
    {"stream_encrypt_chunk", stream_encrypt_chunk, METH_VARARGS, "StreamEncryptor::encrypt_chunk."},
    {"stream_finalize", stream_finalize, METH_O, "StreamEncryptor::finalize."},
    {"stream_encryptor_state", stream_encryptor_state, METH_O, "(chunk_index, chunk_size, base_nonce)."},
    {"stream_decryptor", stream_create<StreamDecryptor>, METH_VARARGS, "StreamDecryptor::create."},
    {"stream_decrypt_chunk", stream_decrypt_chunk, METH_VARARGS, "StreamDecryptor::decrypt_chunk."},
    {"stream_process_eof", stream_process_eof, METH_VARARGS, "StreamDecryptor::process_eof."},
    {"stream_decryptor_state", stream_decryptor_state, METH_O, "(chunk_index, chunk_size, eof_seen)."},
    {"stream_set_index", stream_set_index, METH_VARARGS, "Moves a stream object's chunk index."},
    {"stream_write_header", stream_write_header, METH_VARARGS, "write_stream_header."},
    {"stream_split_header", stream_split_header, METH_VARARGS, "split_stream_header."},
    {"hybrid_encrypt", hybrid_encrypt, METH_VARARGS, "encrypt_hybrid into an exactly sized buffer."},
    {"hybrid_decrypt", hybrid_decrypt, METH_VARARGS, "decrypt_hybrid into an exactly sized buffer."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const korvix::py::Topic korvix::testing::g_topic_aead = {g_methods, nullptr};
