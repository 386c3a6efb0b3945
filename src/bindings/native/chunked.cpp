// Chunked encryption (c2sp.org/chunked-encryption) for korvix.chunked
// (positional-only entry points, not for direct use):
//   _chunked_seal_key(input_key, context, salt) -> (salt || commitment, _ChunkKey)
//   _chunked_open_key(input_key, header, context) -> _ChunkKey (commitment checked)
//   _chunked_raw_key(aead_key, base_nonce) -> _ChunkKey   (raw mode)
// The derived key, base nonce and commitment never leave the engine as
// Python objects; the commitment only as part of the header.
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
//   _chunked_seal_job(key, data, prefix, parts) -> _ChunkJob  (prefix || ciphertext)
//   _chunked_open_job(key, data, parts) -> _ChunkJob          (plaintext)
// A job is one whole message done in `parts` shares by several threads
// (.run(i), each once) into one bytes object that .result() hands out only
// when every share has succeeded.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "base/bytes.hpp"
#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "chunked/chunked.hpp"
#include "chunked/derive.hpp"
#include "rng.hpp"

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

// A new _ChunkKey (this module's class) owning `key` (moved from; what is
// left of it wipes itself).
template <std::size_t KeyBytes>
PyObject* wrap_key(PyObject* module, ChunkKey<KeyBytes>&& key) noexcept {
    PyRef type(PyObject_GetAttrString(module, "_ChunkKey"));
    PyRef self(type ? PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0) : nullptr);
    if (!self) return nullptr;
    auto* o = reinterpret_cast<ChunkKeyObject*>(self.get());
    auto* owned = new (std::nothrow) ChunkKey<KeyBytes>(std::move(key));
    if (owned == nullptr) return PyErr_NoMemory();
    if constexpr (KeyBytes == 16) {
        o->k128 = owned;
    } else {
        o->k256 = owned;
    }
    return self.release();
}

// f(key as a fixed-size span) for a 16- or 32-byte key (sizes checked before).
template <class F>
PyObject* with_input_key(std::span<const std::uint8_t> key, F&& f) noexcept {
    if (key.size() == 16) return f(key.first<16>());
    return f(key.first<32>());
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
    return with_input_key(key.span(), [&](auto k) noexcept {
        return wrap_key(module, ChunkKey<k.extent>(k, nonce.span().first<kNonceSize>()));
    });
}

// _chunked_seal_key(input_key, context, salt) -> (salt || commitment, _ChunkKey):
// a new message's header and key; a random salt when `salt` is None.
PyObject* seal_key_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView input_key, context, given_salt;
    if (!bind_positional("_chunked_seal_key()", nargs, 3) || !convert_buffer(args[0], "input_key", &input_key) ||
        !convert_buffer(args[1], "context", &context) || !optional_buffer(args[2], "salt", true, &given_salt) ||
        !check_key_size(input_key.size(), "the input key must be 16 or 32 bytes")) {
        return nullptr;
    }
    std::array<std::uint8_t, chunked::kSaltSize> salt;
    if (args[2] == Py_None) {
        if (Status st = os_random(salt); !st.ok()) return fail(st.error());
    } else if (given_salt.size() == salt.size()) {
        copy_bytes(salt, given_salt.span());
    } else {
        raise_with(invalid_parameter_error_type, "the salt must be 24 bytes");
        return nullptr;
    }
    std::span<std::uint8_t> header;
    PyRef header_obj(new_bytes(chunked::kHeaderSize, &header));
    if (!header_obj) return nullptr;
    PyRef key(with_input_key(input_key.span(), [&](auto k) noexcept {
        auto started = chunked::start_sealing(k, salt, context.span(), header.first<chunked::kHeaderSize>());
        return started.ok() ? wrap_key(module, std::move(started.value())) : fail(started.error());
    }));
    return key ? tuple_of(header_obj.get(), key.get()) : nullptr;
}

// _chunked_open_key(input_key, header, context) -> _ChunkKey, once the
// header's commitment matches (DecryptionError otherwise).
PyObject* open_key_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView input_key, header, context;
    if (!bind_positional("_chunked_open_key()", nargs, 3) || !convert_buffer(args[0], "input_key", &input_key) ||
        !convert_buffer(args[1], "header", &header) || !convert_buffer(args[2], "context", &context) ||
        !check_key_size(input_key.size(), "the input key must be 16 or 32 bytes")) {
        return nullptr;
    }
    if (header.size() != chunked::kHeaderSize) {
        raise_with(invalid_parameter_error_type, "the header must be 56 bytes");
        return nullptr;
    }
    std::array<std::uint8_t, chunked::kHeaderSize> fixed;  // read once, whatever the buffer
    copy_bytes(fixed, header.span());
    return with_input_key(input_key.span(), [&](auto k) noexcept {
        auto started =
            chunked::start_opening(k, std::span<const std::uint8_t, chunked::kHeaderSize>(fixed), context.span());
        return started.ok() ? wrap_key(module, std::move(started.value())) : fail(started.error());
    });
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
std::int64_t output_size(std::size_t size, bool final) noexcept {
    if constexpr (op == Op::Seal) {
        if (final || size % chunked::kChunkSize == 0) {
            return static_cast<std::int64_t>(chunked::sealed_run_size(size, final));
        }
        raise_with(invalid_parameter_error_type, "a run that is not final holds whole chunks only");
        return -1;
    } else {
        const std::int64_t n = chunked::opened_run_size(size, final);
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
    const std::int64_t n = output_size<op>(c.data.size(), c.final);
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
    const std::int64_t n = output_size<op>(c.data.size(), c.final);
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
     "seal($self, index, data, final, prefix, /)\n--\n\nprefix || the chunks of data, the first at chunk index "
     "`index`."},
    {"open", KORVIX_FASTCALL(run_method<Op::Open>), METH_FASTCALL,
     "open($self, index, data, final, prefix, /)\n--\n\nprefix || the plaintext of the sealed run data, or "
     "DecryptionError."},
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

PyType_Spec g_key_spec = {"korvix.chunked._ChunkKey", static_cast<int>(sizeof(ChunkKeyObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          g_key_slots};

// ------------------------------------------------------------------ jobs

// One whole message sealed or opened by several threads into one new bytes
// object: its chunks are cut into `parts` shares, each run once (from any
// thread, with the interpreter lock released) by run(i); result() hands the
// bytes out only once every share has succeeded, so no one ever sees a
// half-written or unverified result. Until then the job owns them, and wipes
// them if it goes away without handing them out.
constexpr std::uint32_t kMaxParts = 64;

enum class PartState : std::uint8_t { Pending, Running, Done, Failed };

struct JobObject {
    PyObject_HEAD PyObject* key;  // the _ChunkKey (a strong reference)
    PyObject* result;  // the bytes being written (a strong reference)
    BufferView* data;  // the input, held for the job's life
    std::span<std::uint8_t> out;  // result's bytes after the prefix
    Op op;
    bool stable;  // data is a bytes object
    std::atomic<bool> handed_out;
    std::uint64_t chunks;
    std::uint32_t parts;
    std::atomic<PartState> state[kMaxParts];
};

void job_dealloc(PyObject* self) noexcept {
    auto* j = reinterpret_cast<JobObject*>(self);
    if (j->result != nullptr && !j->handed_out.load()) secure_wipe(j->out);
    Py_XDECREF(j->result);
    Py_XDECREF(j->key);
    delete j->data;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// _chunked_seal_job(key, data, prefix, parts) and _chunked_open_job(key,
// data, parts): a new _ChunkJob of this module for the whole message `data`.
template <Op op>
PyObject* new_job_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr Py_ssize_t kArgs = op == Op::Seal ? 4 : 3;
    PyRef key_type(PyObject_GetAttrString(module, "_ChunkKey")), job_type(PyObject_GetAttrString(module, "_ChunkJob"));
    if (!key_type || !job_type ||
        !bind_positional(op == Op::Seal ? "_chunked_seal_job()" : "_chunked_open_job()", nargs, kArgs)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(key_type.get()))) {
        raise_wrong_type(args[0], "_ChunkKey");
        return nullptr;
    }
    auto data = std::unique_ptr<BufferView>(new (std::nothrow) BufferView);
    if (!data) return PyErr_NoMemory();
    BufferView prefix;
    std::uint32_t parts = 0;
    if (!convert_buffer(args[1], "data", data.get()) ||
        (op == Op::Seal && !convert_buffer(args[2], "prefix", &prefix)) ||
        !convert_u32(args[kArgs - 1], "parts", &parts)) {
        return nullptr;
    }
    const std::int64_t n = output_size<op>(data->size(), true);
    if (n < 0) return nullptr;
    const std::uint64_t chunks =
        chunked::run_chunks(op == Op::Seal ? data->size() : static_cast<std::uint64_t>(n), true);
    if (parts == 0 || parts > kMaxParts || parts > chunks) {
        raise_with(invalid_parameter_error_type, "parts must be 1 to 64, and no more than the chunks");
        return nullptr;
    }
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(prefix.size() + static_cast<std::size_t>(n), &out));
    PyRef self(result ? PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(job_type.get()), 0) : nullptr);
    if (!self) return nullptr;
    copy_bytes(out, prefix.span());
    auto* j = reinterpret_cast<JobObject*>(self.get());
    j->key = Py_NewRef(args[0]);
    j->result = result.release();
    j->data = data.release();
    j->out = out.subspan(prefix.size());
    j->op = op;
    j->stable = PyBytes_CheckExact(args[1]) != 0;
    new (&j->handed_out) std::atomic<bool>(false);
    j->chunks = chunks;
    j->parts = parts;
    for (auto& st : j->state) new (&st) std::atomic<PartState>(PartState::Pending);
    return self.release();
}

// Share i of the job: chunks [first, end), and where they lie in data and out.
struct Share {
    std::uint64_t first, end;
    std::span<const std::uint8_t> in;
    std::span<std::uint8_t> out;
};

Share share_of(const JobObject& j, std::uint32_t i) noexcept {
    using chunked::kChunkSize;
    using chunked::kSealedChunkSize;
    const std::uint64_t per = (j.chunks + j.parts - 1) / j.parts;
    const std::uint64_t first = std::min<std::uint64_t>(std::uint64_t{i} * per, j.chunks);
    const std::uint64_t end = std::min<std::uint64_t>(first + per, j.chunks);
    const std::span<const std::uint8_t> data = j.data->span();
    const std::size_t plain_size = j.op == Op::Seal ? data.size() : j.out.size();
    const std::size_t sealed_size = j.op == Op::Seal ? j.out.size() : data.size();
    const auto p0 = static_cast<std::size_t>(std::min<std::uint64_t>(first * kChunkSize, plain_size));
    const auto p1 = static_cast<std::size_t>(std::min<std::uint64_t>(end * kChunkSize, plain_size));
    const auto s0 = static_cast<std::size_t>(std::min<std::uint64_t>(first * kSealedChunkSize, sealed_size));
    const auto s1 = static_cast<std::size_t>(std::min<std::uint64_t>(end * kSealedChunkSize, sealed_size));
    if (j.op == Op::Seal) return {first, end, data.subspan(p0, p1 - p0), j.out.subspan(s0, s1 - s0)};
    return {first, end, data.subspan(s0, s1 - s0), j.out.subspan(p0, p1 - p0)};
}

PyObject* job_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    auto* j = reinterpret_cast<JobObject*>(self);
    std::uint32_t i = 0;
    if (!bind_positional("_ChunkJob.run()", nargs, 1) || !convert_u32(args[0], "part", &i)) return nullptr;
    PartState pending = PartState::Pending;
    if (i >= j->parts || !j->state[i].compare_exchange_strong(pending, PartState::Running)) {
        raise_with(invalid_parameter_error_type, "each part of a job runs once");
        return nullptr;
    }
    const Share sh = share_of(*j, i);
    const bool final = sh.end == j->chunks;
    const auto* key = reinterpret_cast<const ChunkKeyObject*>(j->key);
    const Status st = without_gil([&]() noexcept {
        auto work = [&](const auto& k) noexcept {
            if (j->op == Op::Seal) return k.seal_run(sh.first, sh.in, final, sh.out);
            return k.open_run(sh.first, sh.in, final, sh.out, j->stable);
        };
        return key->k128 != nullptr ? work(*key->k128) : work(*key->k256);
    });
    j->state[i].store(st.ok() ? PartState::Done : PartState::Failed);
    if (!st.ok()) return fail(st.error());
    Py_RETURN_NONE;
}

PyObject* job_result(PyObject* self, PyObject*) noexcept {
    auto* j = reinterpret_cast<JobObject*>(self);
    for (std::uint32_t i = 0; i < j->parts; ++i) {
        const PartState st = j->state[i].load();
        if (st == PartState::Failed) return fail(decryption_error());
        if (st != PartState::Done) {
            raise_with(invalid_parameter_error_type, "the job has parts that did not run");
            return nullptr;
        }
    }
    j->handed_out.store(true);
    return Py_NewRef(j->result);
}

PyMethodDef g_job_methods[] = {
    {"run", KORVIX_FASTCALL(job_run), METH_FASTCALL,
     "run($self, part, /)\n--\n\nSeals or opens share `part` of the message (once; DecryptionError if it fails)."},
    {"result", job_result, METH_NOARGS, "result($self)\n--\n\nThe output, once every share has run and succeeded."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_job_slots[] = {
    {Py_tp_doc, const_cast<char*>("A whole message sealed or opened in shares by several threads (korvix.chunked).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(job_dealloc)},
    {Py_tp_methods, g_job_methods},
    {0, nullptr},
};

PyType_Spec g_job_spec = {"korvix.chunked._ChunkJob", static_cast<int>(sizeof(JobObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          g_job_slots};

int add_types(PyObject* module) noexcept {
    PyRef key(PyType_FromSpec(&g_key_spec)), job(PyType_FromSpec(&g_job_spec));
    if (!key || !job || PyModule_AddObjectRef(module, "_ChunkKey", key.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, "_ChunkJob", job.get());
}

PyMethodDef g_methods[] = {
    {"_chunked_raw_key", KORVIX_FASTCALL(raw_key_fn), METH_FASTCALL, "Not for direct use: korvix.chunked wraps it."},
    {"_chunked_seal_key", KORVIX_FASTCALL(seal_key_fn), METH_FASTCALL, "Not for direct use: korvix.chunked wraps it."},
    {"_chunked_open_key", KORVIX_FASTCALL(open_key_fn), METH_FASTCALL, "Not for direct use: korvix.chunked wraps it."},
    {"_chunked_seal_job", KORVIX_FASTCALL(new_job_fn<Op::Seal>), METH_FASTCALL,
     "Not for direct use: korvix.chunked wraps it."},
    {"_chunked_open_job", KORVIX_FASTCALL(new_job_fn<Op::Open>), METH_FASTCALL,
     "Not for direct use: korvix.chunked wraps it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_chunked = {g_methods, add_types};

}  // namespace korvix::py
