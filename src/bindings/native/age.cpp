// The age payload (c2sp.org/age), runs of 64 KiB chunks per call, for
// korvix.age (positional-only entry points, not for direct use):
//   _age_payload_new(file_key, nonce) -> _AgePayload
//   _age_header_mac_matches(file_key, header, mac) -> bool
// The object derives the payload key once and keeps the chunk counter; the
// key is wiped when the payload ends (the final chunk sealed or opened) or
// the object goes. Each method takes (data, out): out is None for a new bytes
// object, or a caller's writable buffer (held, so it cannot move or shrink)
// at least as large as the result, which is written at its start and whose
// length is returned: a loop over a large file reuses one buffer rather than
// faulting in fresh pages for every run. Each call releases the interpreter
// lock once for its whole run (from 4 KiB of work). Streams' lock policy
// (common/locks.hpp): a call while another thread is in one fails at once.
#include <new>
#include <optional>

#include "age_payload.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/locks.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"

namespace korvix::py {

namespace {

// Empty once the payload has ended, which wipes the key.
struct PayloadObject {
    PyObject_HEAD BorrowFlag borrow;
    std::optional<AgePayload> payload;
};

PayloadObject& as_payload(PyObject* self) noexcept { return *reinterpret_cast<PayloadObject*>(self); }

void payload_dealloc(PyObject* self) noexcept {
    PayloadObject& obj = as_payload(self);
    obj.payload.~optional();
    obj.borrow.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyObject* payload_new_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView file_key, nonce;
    if (!bind_positional("_age_payload_new()", nargs, 2) || !convert_buffer(args[0], "file_key", &file_key) ||
        !convert_buffer(args[1], "nonce", &nonce)) {
        return nullptr;
    }
    if (file_key.size() != kAgeFileKeySize || nonce.size() != kAgePayloadNonceSize) {
        raise_with(invalid_parameter_error_type, "the file key and the payload nonce must be 16 bytes each");
        return nullptr;
    }
    PyRef type(PyObject_GetAttrString(module, "_AgePayload"));
    PyObject* self = type ? PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0) : nullptr;
    if (self == nullptr) return nullptr;
    PayloadObject& obj = as_payload(self);
    new (&obj.borrow) BorrowFlag(kStreamInUse);
    new (&obj.payload) std::optional<AgePayload>();
    obj.payload.emplace(file_key.span().first<kAgeFileKeySize>(), nonce.span().first<kAgePayloadNonceSize>());
    return self;
}

// Where a method's result goes: a caller's buffer, or a new bytes object.
class Output {
public:
    // False with the exception set when `arg` is neither None nor a
    // writable buffer.
    bool bind(PyObject* arg) noexcept {
        return arg == Py_None || (into_ = convert_writable_buffer(arg, "out", &held_));
    }

    // The `size` bytes the engine writes; false with the exception set when
    // the caller's buffer is too small or overlaps `input`, or no bytes
    // object could be made.
    bool make(std::size_t size, Bytes input) noexcept {
        if (!into_) {
            obj_ = PyRef(new_bytes(size, &span_));
            return static_cast<bool>(obj_);
        }
        const char* refusal = held_.size() < size              ? "out is smaller than the result"
                              : !disjoint(held_.span(), input) ? "out overlaps data"
                                                               : nullptr;
        if (refusal != nullptr) {
            raise_with(invalid_parameter_error_type, refusal);
            return false;
        }
        span_ = held_.span().first(size);
        return true;
    }
    std::span<std::uint8_t> span() const noexcept { return span_; }

    // The first `kept` bytes: their count for a caller's buffer, else a bytes
    // object (the one made, or a copy when fewer were kept).
    PyObject* result(std::size_t kept) noexcept {
        if (into_) return PyLong_FromSize_t(kept);
        if (kept != span_.size()) return bytes_from(span_.first(kept));
        return obj_.release();
    }

private:
    WritableBuffer held_;
    bool into_ = false;
    PyRef obj_;
    std::span<std::uint8_t> span_;
};

PyObject* header_mac_matches_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView file_key, header, mac;
    if (!bind_positional("_age_header_mac_matches()", nargs, 3) || !convert_buffer(args[0], "file_key", &file_key) ||
        !convert_buffer(args[1], "header", &header) || !convert_buffer(args[2], "mac", &mac)) {
        return nullptr;
    }
    if (file_key.size() != kAgeFileKeySize || mac.size() != kAgeHeaderMacSize) {
        raise_with(invalid_parameter_error_type, "the file key must be 16 bytes and the MAC 32");
        return nullptr;
    }
    const bool matches = maybe_without_gil(header.size(), [&]() noexcept {
        return age_header_mac_matches(file_key.span().first<kAgeFileKeySize>(), header.span(),
                                      mac.span().first<kAgeHeaderMacSize>());
    });
    return PyBool_FromLong(matches);
}

// Runs one engine call on (data, out) under an exclusive claim: `out_size(n)`
// is the size of the result of n bytes of data, `run(payload, data, out)` the
// call, with the interpreter lock released for large runs, returning how
// many bytes of `out` to hand back (a Result<std::size_t>). The key is wiped
// once the payload ends.
template <class OutSize, class Run>
PyObject* run_payload(PyObject* self, const char* display, PyObject* const* args, Py_ssize_t nargs, OutSize out_size,
                      Run run) noexcept {
    BufferView input;
    Output out;
    if (!bind_positional(display, nargs, 2) || !convert_buffer(args[0], "data", &input) || !out.bind(args[1])) {
        return nullptr;
    }
    PayloadObject& obj = as_payload(self);
    ExclusiveBorrow claim(obj.borrow);
    if (!claim.ok()) return nullptr;
    if (!obj.payload) {
        raise_with(invalid_parameter_error_type, "the age payload has already ended");
        return nullptr;
    }
    if (!out.make(out_size(input.size()), input.span())) return nullptr;
    AgePayload& payload = *obj.payload;
    const Result<std::size_t> kept =
        maybe_without_gil(input.size(), [&]() noexcept { return run(payload, input.span(), out.span()); });
    if (payload.ended()) obj.payload.reset();
    if (!kept.ok()) return fail(kept.error());
    return out.result(kept.value());
}

Result<std::size_t> sized(const Status& st, std::size_t n) noexcept {
    if (!st.ok()) return st.error();
    return n;
}

template <bool Final>
PyObject* payload_seal(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return run_payload(
        self, Final ? "_AgePayload.seal_final()" : "_AgePayload.seal()", args, nargs,
        [](std::size_t n) noexcept { return age_sealed_size(n, Final); },
        [](AgePayload& p, Bytes in, std::span<std::uint8_t> out) noexcept {
            return sized(p.seal(in, Final, out), out.size());
        });
}

PyObject* payload_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return run_payload(
        self, "_AgePayload.open()", args, nargs,
        [](std::size_t n) noexcept { return n / kAgeSealedChunkSize * kAgeChunkSize; },
        [](AgePayload& p, Bytes in, std::span<std::uint8_t> out) noexcept -> Result<std::size_t> {
            const Result<std::size_t> opened = p.open(in, out);
            if (!opened.ok()) return opened.error();
            return opened.value() * kAgeChunkSize;
        });
}

PyObject* payload_open_final(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return run_payload(
        self, "_AgePayload.open_final()", args, nargs,
        [](std::size_t n) noexcept { return n < kAgeTagSize ? 0 : n - kAgeTagSize; },
        [](AgePayload& p, Bytes in, std::span<std::uint8_t> out) noexcept {
            return sized(p.open_final(in, out), out.size());
        });
}

PyMethodDef g_payload_methods[] = {
    {"seal", KORVIX_FASTCALL(payload_seal<false>), METH_FASTCALL,
     "seal($self, data, out, /)\n--\n\nThe next chunks, not final, of data (whole 64 KiB chunks, maybe none): each\n"
     "ciphertext followed by its tag. Into out (its length returned), or new bytes if None."},
    {"seal_final", KORVIX_FASTCALL(payload_seal<true>), METH_FASTCALL,
     "seal_final($self, data, out, /)\n--\n\nThe last chunks of the payload, data cut into 64 KiB chunks, the last\n"
     "one (or the one empty chunk of b'') flagged final; the payload ends. Output as for seal()."},
    {"open", KORVIX_FASTCALL(payload_open), METH_FASTCALL,
     "open($self, data, out, /)\n--\n\nThe plaintext of data, whole sealed chunks (64 KiB and a tag each) opened\n"
     "as inner chunks, up to the first that fails: 64 KiB per chunk opened, maybe none.\n"
     "Into out (its length returned; the chunk that failed and those after it are zeroed there),\n"
     "or new bytes if None."},
    {"open_final", KORVIX_FASTCALL(payload_open_final), METH_FASTCALL,
     "open_final($self, data, out, /)\n--\n\nThe plaintext of data opened as the final chunk (DecryptionError if it\n"
     "does not); the payload ends. Output as for open()."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot g_payload_slots[] = {
    {Py_tp_doc, const_cast<char*>("The payload key and chunk counter of one age file (korvix.age).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc)},
    {Py_tp_methods, g_payload_methods},
    {0, nullptr},
};
PyType_Spec g_payload_spec = {"korvix.age._AgePayload", static_cast<int>(sizeof(PayloadObject)), 0, kFlags,
                              g_payload_slots};

int add_types(PyObject* module) noexcept {
    PyRef type(PyType_FromSpec(&g_payload_spec));
    if (!type) return -1;
    return PyModule_AddObjectRef(module, "_AgePayload", type.get()) < 0 ? -1 : 0;
}

PyMethodDef g_methods[] = {
    {"_age_payload_new", KORVIX_FASTCALL(payload_new_fn), METH_FASTCALL, "Not for direct use: korvix.age wraps it."},
    {"_age_header_mac_matches", KORVIX_FASTCALL(header_mac_matches_fn), METH_FASTCALL,
     "Not for direct use: korvix.age wraps it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_age = {g_methods, add_types};

}  // namespace korvix::py
