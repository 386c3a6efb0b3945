// Many frames of the chunked stream per call, for korvix.files (positional-
// only entry points, not for direct use):
//   _stream_sealer_new(public_key, chunk_size, level) -> (header, _StreamSealer)
//   _stream_opener_new(header, secret_key, level) -> _StreamOpener
//   (_StreamOpener.open_at opens one frame at any index, for a reader that seeks)
// (level is 512, 768 or 1024.) The header, frames and EOF marker are those of
// the core's stream_encryptor_new and its handles, byte for byte: the same
// engine objects make them. What differs is the batch: seal() cuts any
// amount of plaintext into frames and open() opens every complete data frame
// of a buffer, each releasing the interpreter lock once for the lot (from
// 4 KiB of work), where the core's handles take one call per frame.
#include <limits>
#include <new>
#include <optional>

#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/locks.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "stream_batch.hpp"

namespace korvix::py {

namespace {

// The engine object is empty once the stream has ended (the EOF marker
// written or verified): its key schedule is wiped then, or when the object goes.
template <class Engine>
struct StreamObject {
    PyObject_HEAD BorrowFlag borrow;
    std::optional<Engine> engine;
};

using SealerObject = StreamObject<StreamEncryptor>;
using OpenerObject = StreamObject<StreamDecryptor>;

template <class Engine>
StreamObject<Engine>* as_stream(PyObject* self) noexcept {
    return reinterpret_cast<StreamObject<Engine>*>(self);
}

// A new object of this module's class `type_name` owning `engine`.
template <class Engine>
PyObject* wrap_engine(PyObject* module, const char* type_name, Engine&& engine) noexcept {
    PyRef type(PyObject_GetAttrString(module, type_name));
    PyObject* self = type ? PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0) : nullptr;
    if (self == nullptr) return nullptr;  // `engine` wipes itself
    auto* obj = as_stream<Engine>(self);
    new (&obj->borrow) BorrowFlag(kStreamInUse);
    new (&obj->engine) std::optional<Engine>(std::move(engine));
    return self;
}

template <class Engine>
void stream_dealloc(PyObject* self) noexcept {
    auto* obj = as_stream<Engine>(self);
    obj->engine.~optional();
    obj->borrow.~BorrowFlag();
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// f(object, engine) under an exclusive claim on a stream object not yet
// ended; null, with the exception set, when the claim fails or it has ended.
template <class Engine, class F>
PyObject* with_live_engine(PyObject* self, F f) noexcept {
    StreamObject<Engine>* obj = as_stream<Engine>(self);
    ExclusiveBorrow claim(obj->borrow);
    if (!claim.ok()) return nullptr;
    if (!obj->engine) {
        raise_with(invalid_parameter_error_type, "the stream has already ended");
        return nullptr;
    }
    return f(*obj, *obj->engine);
}

// ---------------------------------------------------------------- sealer

PyObject* sealer_new_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView public_key;
    std::uint32_t chunk_size = 0;
    SecurityLevel level{};
    if (!bind_positional("_stream_sealer_new()", nargs, 3) || !convert_buffer(args[0], "public_key", &public_key) ||
        !convert_u32(args[1], "chunk_size", &chunk_size) || !convert_level_value(args[2], "level", &level)) {
        return nullptr;
    }
    std::span<std::uint8_t> header;
    PyRef header_obj(new_bytes(stream_header_size(level), &header));
    if (!header_obj) return nullptr;
    Result<StreamEncryptor> enc = start_stream_encryptor(public_key.span(), level, chunk_size, header);
    if (!enc.ok()) return fail(enc.error());
    PyRef sealer(wrap_engine(module, "_StreamSealer", enc.take()));
    if (!sealer) return nullptr;
    return tuple_of(header_obj.get(), sealer.get());
}

PyObject* sealer_seal(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView plaintext;
    if (!bind_positional("_StreamSealer.seal()", nargs, 1) || !convert_buffer(args[0], "plaintext", &plaintext))
        return nullptr;
    return with_live_engine<StreamEncryptor>(self, [&](SealerObject&, StreamEncryptor& enc) noexcept -> PyObject* {
        std::span<std::uint8_t> frames;
        PyRef frames_obj(new_bytes(sealed_size(plaintext.size(), enc.chunk_size()), &frames));
        if (!frames_obj) return nullptr;
        const Status st =
            maybe_without_gil(plaintext.size(), [&]() noexcept { return seal_frames(enc, plaintext.span(), frames); });
        if (!st.ok()) return fail(st.error());
        return frames_obj.release();
    });
}

PyObject* sealer_finish(PyObject* self, PyObject*) noexcept {
    return with_live_engine<StreamEncryptor>(self, [](SealerObject& obj, StreamEncryptor& live) noexcept -> PyObject* {
        StreamEncryptor enc = std::move(live);
        obj.engine.reset();  // ended from here on, whatever follows
        std::span<std::uint8_t> marker;
        PyRef marker_obj(new_bytes(kEofMarkerSize, &marker));
        if (!marker_obj) return nullptr;
        const Status st = std::move(enc).finalize(marker.first<kEofMarkerSize>());
        if (!st.ok()) return fail(st.error());
        return marker_obj.release();
    });
}

// ---------------------------------------------------------------- opener

PyObject* opener_new_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView header, secret_key;
    SecurityLevel level{};
    if (!bind_positional("_stream_opener_new()", nargs, 3) || !convert_buffer(args[0], "header", &header) ||
        !convert_buffer(args[1], "secret_key", &secret_key) || !convert_level_value(args[2], "level", &level)) {
        return nullptr;
    }
    Result<StreamDecryptor> dec = start_stream_decryptor(header.span(), secret_key.span(), level);
    if (!dec.ok()) return fail(dec.error());
    return wrap_engine(module, "_StreamOpener", dec.take());
}

// open(data, start) -> (plaintext, end, frames)
PyObject* opener_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView data;
    std::size_t start = 0;
    if (!bind_positional("_StreamOpener.open()", nargs, 2) || !convert_buffer(args[0], "data", &data) ||
        !convert_length(args[1], "start", data.size(), &start)) {
        return nullptr;
    }
    return with_live_engine<StreamDecryptor>(self, [&](OpenerObject&, StreamDecryptor& dec) noexcept -> PyObject* {
        const auto input = data.span().subspan(start);
        const FrameRun run = scan_frames(input, dec.chunk_size(), std::numeric_limits<std::size_t>::max());
        std::span<std::uint8_t> plaintext;
        PyRef plaintext_obj(new_bytes(run.plaintext_size, &plaintext));
        if (!plaintext_obj) return nullptr;
        const Result<FrameRun> opened = maybe_without_gil(
            run.input_size, [&]() noexcept { return open_frames(dec, input.first(run.input_size), plaintext); });
        if (!opened.ok()) return fail(opened.error());
        const FrameRun& got = opened.value();
        if (got.frames != run.frames) {  // one failed after others verified: those go out now
            plaintext_obj = PyRef(bytes_from(plaintext.first(got.plaintext_size)));
            if (!plaintext_obj) return nullptr;
        }
        PyRef end_obj(PyLong_FromSize_t(start + got.input_size)), frames_obj(PyLong_FromSize_t(got.frames));
        if (!end_obj || !frames_obj) return nullptr;
        return tuple_of(plaintext_obj.get(), end_obj.get(), frames_obj.get());
    });
}

// open_at(index, frame) -> plaintext, the stream's position left alone
PyObject* opener_open_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    std::uint32_t index = 0;
    BufferView frame;
    if (!bind_positional("_StreamOpener.open_at()", nargs, 2) || !convert_u32(args[0], "index", &index) ||
        !convert_buffer(args[1], "frame", &frame)) {
        return nullptr;
    }
    if (frame.size() < kStreamTagSize) {
        raise_with(invalid_parameter_error_type, "a frame holds at least its 16-byte tag");
        return nullptr;
    }
    return with_live_engine<StreamDecryptor>(self, [&](OpenerObject&, StreamDecryptor& dec) noexcept -> PyObject* {
        const auto ciphertext = frame.span().first(frame.size() - kStreamTagSize);
        const auto tag = frame.span().last<kStreamTagSize>();
        std::span<std::uint8_t> plaintext;
        PyRef plaintext_obj(new_bytes(ciphertext.size(), &plaintext));
        if (!plaintext_obj) return nullptr;
        const Status st = maybe_without_gil(
            ciphertext.size(), [&]() noexcept { return dec.decrypt_chunk_at(index, ciphertext, tag, plaintext); });
        if (!st.ok()) return fail(st.error());
        return plaintext_obj.release();
    });
}

PyObject* opener_open_end(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView tag;
    if (!bind_positional("_StreamOpener.open_end()", nargs, 1) || !convert_buffer(args[0], "tag", &tag)) return nullptr;
    return with_live_engine<StreamDecryptor>(self, [&](OpenerObject& obj, StreamDecryptor& dec) noexcept -> PyObject* {
        if (tag.size() != kStreamTagSize) {
            raise_with(invalid_parameter_error_type, "AES-GCM tag must be 16 bytes");
            return nullptr;
        }
        const Status st = dec.process_eof(tag.span().first<kStreamTagSize>());
        if (!st.ok()) return fail(st.error());
        obj.engine.reset();  // the stream has ended: wipe the key now
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------- types

PyMethodDef g_sealer_methods[] = {
    {"seal", KORVIX_FASTCALL(sealer_seal), METH_FASTCALL,
     "seal($self, plaintext, /)\n--\n\nThe frames of plaintext cut into chunks of the chunk size (the last may be\n"
     "shorter; none for b''), one after the other."},
    {"finish", sealer_finish, METH_NOARGS,
     "finish($self)\n--\n\nThe EOF marker; the sealer cannot be used afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_opener_methods[] = {
    {"open", KORVIX_FASTCALL(opener_open), METH_FASTCALL,
     "open($self, data, start, /)\n--\n\n"
     "Opens the complete data frames of data from offset start, up to the first frame that is\n"
     "cut, is the EOF marker or claims more than the chunk size: (plaintext, end, frames),\n"
     "end being the offset after the last frame opened. A frame failing authentication\n"
     "raises DecryptionError when it is the first; after others, the call returns those and\n"
     "stops before it. data must not change during the call."},
    {"open_at", KORVIX_FASTCALL(opener_open_at), METH_FASTCALL,
     "open_at($self, index, frame, /)\n--\n\n"
     "The plaintext of frame number index, given as its ciphertext and tag (without the length\n"
     "field; an EOF marker's tag alone gives b''), wherever the opener stands, which it leaves\n"
     "there: DecryptionError if the tag does not match. frame must not change during the call."},
    {"open_end", KORVIX_FASTCALL(opener_open_end), METH_FASTCALL,
     "open_end($self, tag, /)\n--\n\nVerifies the EOF marker's tag (DecryptionError if it does not match); the\n"
     "opener cannot be used afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Slot g_sealer_slots[] = {
    {Py_tp_doc, const_cast<char*>("The sealing side of a korvix stream, many frames per call (korvix.files).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc<StreamEncryptor>)},
    {Py_tp_methods, g_sealer_methods},
    {0, nullptr},
};
PyType_Slot g_opener_slots[] = {
    {Py_tp_doc, const_cast<char*>("The opening side of a korvix stream, many frames per call (korvix.files).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc<StreamDecryptor>)},
    {Py_tp_methods, g_opener_methods},
    {0, nullptr},
};
PyType_Spec g_sealer_spec = {"korvix.files._StreamSealer", static_cast<int>(sizeof(SealerObject)), 0, kFlags,
                             g_sealer_slots};
PyType_Spec g_opener_spec = {"korvix.files._StreamOpener", static_cast<int>(sizeof(OpenerObject)), 0, kFlags,
                             g_opener_slots};

int add_types(PyObject* module) noexcept {
    PyRef sealer(PyType_FromSpec(&g_sealer_spec)), opener(PyType_FromSpec(&g_opener_spec));
    if (!sealer || !opener) return -1;
    if (PyModule_AddObjectRef(module, "_StreamSealer", sealer.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, "_StreamOpener", opener.get()) < 0 ? -1 : 0;
}

PyMethodDef g_methods[] = {
    {"_stream_sealer_new", KORVIX_FASTCALL(sealer_new_fn), METH_FASTCALL, "Not for direct use: korvix.files wraps it."},
    {"_stream_opener_new", KORVIX_FASTCALL(opener_new_fn), METH_FASTCALL, "Not for direct use: korvix.files wraps it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_files = {g_methods, add_types};

}  // namespace korvix::py
