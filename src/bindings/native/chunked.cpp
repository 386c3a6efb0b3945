// Chunked encryption (c2sp.org/chunked-encryption) for korvix.chunked
// (positional-only entry points, not for direct use):
//   _chunked_raw_key(aead_key, base_nonce) -> _ChunkKey   (raw mode)
// A _ChunkKey holds one message's AES-GCM key and base nonce, wiped when it
// goes away; it never changes after construction, so any number of threads
// may seal or open runs of chunks under it at once (each call releases the
// interpreter lock from 4 KiB of work):
//   .seal(index, data, final, prefix) -> prefix || sealed run
//   .open(index, data, final, prefix) -> prefix || plaintext
//   .seal_into(index, data, final, buf) -> int
//   .open_into(index, data, final, buf) -> int
// `index` is the first chunk's; a run that is not final holds whole chunks
// (16 KiB of plaintext, 16 KiB + 16 sealed), a final run ends with the short
// chunk. buf must be exactly the run's output size and apart from data (or,
// for open_into only, start where data starts: opened in place).
#include <new>

#include "base/bytes.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "chunked/chunked.hpp"

namespace korvix::py {

namespace {

using chunked::ChunkKey;
using chunked::kNonceSize;

struct ChunkKeyObject {
    PyObject_HEAD ChunkKey<16>* k128;  // exactly one of the two is set
    ChunkKey<32>* k256;
};

void chunk_key_dealloc(PyObject* self) noexcept {
    auto* o = reinterpret_cast<ChunkKeyObject*>(self);
    delete o->k128;  // the destructors wipe key schedule and base nonce
    delete o->k256;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// A new _ChunkKey (this module's class) for `aead_key` (16 or 32 bytes).
PyObject* wrap_key(PyObject* module, std::span<const std::uint8_t> aead_key,
                   std::span<const std::uint8_t, kNonceSize> base_nonce) noexcept {
    PyRef type(PyObject_GetAttrString(module, "_ChunkKey"));
    PyRef self(type ? PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0) : nullptr);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<ChunkKeyObject*>(self.get());
    if (aead_key.size() == 16) {
        o->k128 = new (std::nothrow) ChunkKey<16>(aead_key.first<16>(), base_nonce);
    } else {
        o->k256 = new (std::nothrow) ChunkKey<32>(aead_key.first<32>(), base_nonce);
    }
    if (o->k128 == nullptr && o->k256 == nullptr) return PyErr_NoMemory();
    return self.release();
}

bool check_key_size(std::size_t n, const char* message) noexcept {
    if (n == 16 || n == 32) return true;
    raise_with(invalid_parameter_error_type, message);
    return false;
}

PyObject* raw_key_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView key, nonce;
    if (!bind_positional("_chunked_raw_key()", nargs, 2) || !convert_buffer(args[0], "aead_key", &key) ||
        !convert_buffer(args[1], "base_nonce", &nonce) ||
        !check_key_size(key.size(), "the AES-GCM key must be 16 or 32 bytes")) {
        return nullptr;
    }
    if (nonce.size() != kNonceSize) {
        raise_with(invalid_parameter_error_type, "the base nonce must be 12 bytes");
        return nullptr;
    }
    return wrap_key(module, key.span(), nonce.span().first<kNonceSize>());
}

// ------------------------------------------------------------------ runs

// One call's arguments: (index, data, final[, buf]).
struct RunCall {
    std::uint64_t index = 0;
    PyObject* data_obj = nullptr;
    BufferView data;
    bool final = false;
};

// Binds (index, data, final, buf-or-prefix): `buf` given, the fourth is the
// caller's writable buffer; otherwise the caller converts it.
bool parse_run(const char* display, PyObject* const* args, Py_ssize_t nargs, RunCall* call,
               WritableBuffer* buf) noexcept {
    if (!bind_positional(display, nargs, 4)) return false;
    const unsigned long long index = PyLong_AsUnsignedLongLong(args[0]);
    if (index == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_processing_note("index");
        return false;
    }
    const int final = PyObject_IsTrue(args[2]);
    if (final < 0 || !convert_buffer(args[1], "data", &call->data) ||
        (buf != nullptr && !convert_writable_buffer(args[3], "buf", buf))) {
        return false;
    }
    call->index = index;
    call->data_obj = args[1];
    call->final = final != 0;
    return true;
}

// f(engine key) for either key size.
template <class F>
auto with_key(PyObject* self, F&& f) noexcept {
    const auto* o = reinterpret_cast<const ChunkKeyObject*>(self);
    return o->k128 != nullptr ? f(*o->k128) : f(*o->k256);
}

enum class Op { Seal, Open };

// The run's output size, or -1 (InvalidParameterError set) when no run of
// this kind has data's size.
template <Op op>
std::int64_t output_size(const RunCall& c) noexcept {
    if constexpr (op == Op::Seal) {
        if (c.final || c.data.size() % chunked::kChunkSize == 0) {
            return static_cast<std::int64_t>(chunked::sealed_run_size(c.data.size(), c.final));
        }
        raise_with(invalid_parameter_error_type, "a run that is not final holds whole chunks only");
        return -1;
    } else {
        const std::int64_t n = chunked::opened_run_size(c.data.size(), c.final);
        if (n < 0) raise_with(invalid_parameter_error_type, "no run of chunks has this sealed size");
        return n;
    }
}

// Engine work on the run into `out`; an engine error is raised here.
template <Op op, class Key>
bool run_into(const Key& key, const RunCall& c, std::span<std::uint8_t> out, aead::GcmOutput where) noexcept {
    // A bytes object cannot change under us; any other buffer is copied
    // chunk by chunk before it is opened (chunked.hpp).
    const bool stable = PyBytes_CheckExact(c.data_obj) != 0;
    const Status st = maybe_without_gil(c.data.size(), [&]() noexcept {
        if constexpr (op == Op::Seal) {
            return key.seal_run(c.index, c.data.span(), c.final, out, where);
        } else {
            return key.open_run(c.index, c.data.span(), c.final, out, stable, where);
        }
    });
    if (!st.ok()) raise_engine_error(st.error());
    return st.ok();
}

// seal/open: a new bytes object, `prefix` then the run's output (one
// allocation for a header or a first chunk and the run after it).
template <Op op>
PyObject* run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    RunCall c;
    BufferView prefix;
    if (!parse_run(op == Op::Seal ? "_ChunkKey.seal()" : "_ChunkKey.open()", args, nargs, &c, nullptr) ||
        !convert_buffer(args[3], "prefix", &prefix)) {
        return nullptr;
    }
    const std::int64_t n = output_size<op>(c);
    if (n < 0) return nullptr;
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(prefix.size() + static_cast<std::size_t>(n), &out));
    if (!result) return nullptr;
    copy_bytes(out, prefix.span());
    const bool ok = with_key(self, [&](const auto& key) noexcept {
        return run_into<op>(key, c, out.subspan(prefix.size()), aead::GcmOutput::Cached);
    });
    return ok ? result.release() : nullptr;
}

template <Op op>
PyObject* run_into_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    RunCall c;
    WritableBuffer buf;
    if (!parse_run(op == Op::Seal ? "_ChunkKey.seal_into()" : "_ChunkKey.open_into()", args, nargs, &c, &buf)) {
        return nullptr;
    }
    const std::int64_t n = output_size<op>(c);
    if (n < 0 || !check_output_size(buf, "buf", static_cast<std::size_t>(n))) return nullptr;
    const auto in = c.data.span();
    const bool in_place = op == Op::Open && !in.empty() && in.data() == buf.span().data();
    if (!in_place && !disjoint(in, buf.span())) {
        raise_with(invalid_parameter_error_type, "buf must not overlap data");
        return nullptr;
    }
    return with_key(self, [&](const auto& key) noexcept -> PyObject* {
        if (!run_into<op>(key, c, buf.span(), aead::GcmOutput::Streamed)) return nullptr;
        return PyLong_FromLongLong(n);
    });
}

PyMethodDef g_key_methods[] = {
    {"seal", KORVIX_FASTCALL(run_method<Op::Seal>), METH_FASTCALL,
     "seal($self, index, data, final, prefix, /)\n--\n\nprefix || the chunks of data, the first at chunk index `index`."},
    {"open", KORVIX_FASTCALL(run_method<Op::Open>), METH_FASTCALL,
     "open($self, index, data, final, prefix, /)\n--\n\nprefix || the plaintext of the sealed run data, or DecryptionError."},
    {"seal_into", KORVIX_FASTCALL(run_into_method<Op::Seal>), METH_FASTCALL,
     "seal_into($self, index, data, final, buf, /)\n--\n\nseal() into buf (exactly the sealed size); its length."},
    {"open_into", KORVIX_FASTCALL(run_into_method<Op::Open>), METH_FASTCALL,
     "open_into($self, index, data, final, buf, /)\n--\n\nopen() into buf (exactly the plaintext size); its length.\n"
     "On DecryptionError buf holds zeros."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_key_slots[] = {
    {Py_tp_doc, const_cast<char*>("One chunked-encryption message's AES-GCM key and base nonce (korvix.chunked).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(chunk_key_dealloc)},
    {Py_tp_methods, g_key_methods},
    {0, nullptr},
};

PyType_Spec g_key_spec = {
    "korvix.chunked._ChunkKey", static_cast<int>(sizeof(ChunkKeyObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_key_slots};

int add_types(PyObject* module) noexcept {
    PyRef type(PyType_FromSpec(&g_key_spec));
    return type ? PyModule_AddObjectRef(module, "_ChunkKey", type.get()) : -1;
}

PyMethodDef g_methods[] = {
    {"_chunked_raw_key", KORVIX_FASTCALL(raw_key_fn), METH_FASTCALL, "Not for direct use: korvix.chunked wraps it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_chunked = {g_methods, add_types};

}  // namespace korvix::py
