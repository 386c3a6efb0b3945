// stream_encryptor_new, stream_decryptor_from_header and the two handle
// classes that keep the keyed engine objects between calls.
#include <new>
#include <optional>

#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/topics.hpp"
#include "bindings/core/types.hpp"
#include "stream.hpp"
#include "stream_batch.hpp"

namespace korvix::py {

namespace {

// Keeps keyed stream encryption and decryption state in Python objects between calls, so a stream
// can be handled chunk by chunk. stream_encryptor_new returns a header and an encryptor handle;
// stream_decryptor_from_header builds the matching decryptor from that header and the secret key.
// Chunks pass through encrypt_chunk and decrypt_chunk in order. The encryptor's finalize then
// emits the EOF marker, process_eof verifies its tag, and the decryptor's finalize requires that
// this happened. Methods that change a handle take an exclusive borrow, accessors a shared one,
// and an empty engine marks a finalized handle.
struct EncryptorHandle {
    // The object header has to come first, because the casts between PyObject* and the handle rely
    // on both having the same address. `borrow` guards `engine` while the interpreter lock is
    // released.
    PyObject_HEAD BorrowFlag borrow;
    std::optional<StreamEncryptor> engine;  // empty once finalized
};

// Must use the same member names as EncryptorHandle: handle_dealloc, new_handle and read_handle
// are templates that work on either struct.
struct DecryptorHandle {
    PyObject_HEAD BorrowFlag borrow;
    std::optional<StreamDecryptor> engine;  // empty once finalized
};

// Cells that type_cell fills; null until a class is first asked for. They belong to the process,
// not to one module object.
PyObject* g_encryptor_type = nullptr;
PyObject* g_decryptor_type = nullptr;
// New references to the two classes, created once per process (below).
PyObject* stream_encryptor_handle_type() noexcept;
PyObject* stream_decryptor_handle_type() noexcept;

// Undoes new_handle. The members were built with placement new, so their destructors must be
// called by hand before the memory goes back. For a finalized handle the optional is already empty
// and its destructor has no engine to destroy.
template <class Handle>
void handle_dealloc(PyObject* self) noexcept {
    auto* h = reinterpret_cast<Handle*>(self);
    h->engine.~optional();  // the engine object wipes its key schedule
    h->borrow.~BorrowFlag();
    // Has to come last, since `h` points into the memory released here.
    free_instance(self);
}

// The caller names Handle, and Engine is deduced from the argument. Pass an rvalue, as both
// callers do: an lvalue would deduce a reference type, which std::optional cannot hold.
template <class Handle, class Engine>
PyObject* new_handle(PyObject* (*type_accessor)() noexcept, Engine&& engine) noexcept {
    // The accessor gives a new reference, which PyRef drops at the end. If the class could not be
    // created, no instance is allocated.
    PyRef type(type_accessor());
    PyObject* obj = type ? alloc_instance(type.get()) : nullptr;
    if (obj == nullptr) return result_creation_failed();
    auto* h = reinterpret_cast<Handle*>(obj);
    // The fresh memory holds no C++ objects yet. Both members must be constructed before `obj` can
    // be released by anyone, because handle_dealloc destroys both.
    new (&h->borrow) BorrowFlag();
    new (&h->engine) std::optional<Engine>(std::move(engine));
    return obj;
}

// Accessors: under a shared claim, `read` gets the engine object, or null
// once the handle is finalized (and then returns the fixed value).
template <class Handle, class Read>
PyObject* read_handle(PyObject* self, Read read) noexcept {
    // An empty optional must not be dereferenced, so a finalized handle is passed to `read` as
    // null.
    return read_shared<Handle>(self, [&](const Handle& h) noexcept { return read(h.engine ? &*h.engine : nullptr); });
}

// Gives state errors such as "already finalized" the same exception class as bad sizes.
void raise_invalid(const char* message) noexcept { raise_engine_error(invalid_parameter(message)); }

constexpr const char* kTagSize = "AES-GCM tag must be 16 bytes";

// ---------------------------------------------------------------- functions

PyObject* stream_encryptor_new(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"recipient_public_key", "chunk_size", "level"};
    static const Signature kSig{"stream_encryptor_new()", kNames, 3, 2};
    PyObject* a[3];
    Bytes public_key;
    std::uint32_t chunk_size = 0;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "recipient_public_key", &public_key) ||
        !convert_u32(a[1], "chunk_size", &chunk_size) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    std::span<std::uint8_t> header;
    // The engine writes the header straight into this bytes object. By the documented layout an
    // ML_KEM_768 header takes 1088 + 12 + 4 = 1104 bytes: capsule, base nonce and chunk size.
    PyRef header_obj(new_bytes(stream_header_size(level), &header));
    if (!header_obj) return nullptr;
    Result<StreamEncryptor> enc =
        without_gil([&]() noexcept { return start_stream_encryptor(public_key, level, chunk_size, header); });
    if (!enc.ok()) return fail(enc.error());
    // take() moves the keyed engine into the handle, so `enc` must not be used after this. If the
    // handle cannot be created, the header is dropped too and the caller gets neither.
    PyRef handle(new_handle<EncryptorHandle>(stream_encryptor_handle_type, enc.take()));
    if (!handle) return nullptr;
    return tuple_of(header_obj.get(), handle.get());
}

PyObject* stream_decryptor_from_header(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"header_bytes", "secret_key", "level"};
    // All three are required. Unlike stream_encryptor_new, the level has no default, so the caller
    // has to state the one the stream was made with.
    static const Signature kSig{"stream_decryptor_from_header()", kNames, 3, 3};
    PyObject* a[3];
    Bytes header, secret_key;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "header_bytes", &header) ||
        !convert_bytes(a[1], "secret_key", &secret_key) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    // A wrong secret key of the right size can pass this step, because ML-KEM decapsulation still
    // yields a secret. The mismatch then shows as a tag failure on the first chunk or the EOF
    // marker.
    Result<StreamDecryptor> dec =
        without_gil([&]() noexcept { return start_stream_decryptor(header, secret_key, level); });
    if (!dec.ok()) return fail(dec.error());
    return new_handle<DecryptorHandle>(stream_decryptor_handle_type, dec.take());
}

// ---------------------------------------------------------------- encryptor handle

EncryptorHandle* as_enc(PyObject* self) noexcept { return reinterpret_cast<EncryptorHandle*>(self); }
DecryptorHandle* as_dec(PyObject* self) noexcept { return reinterpret_cast<DecryptorHandle*>(self); }

// Returns one complete frame. By the documented layout, 5 bytes of plaintext give 4 + 5 + 16 = 25
// bytes: length, ciphertext and tag.
PyObject* enc_encrypt_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"plaintext"};
    static const Signature kSig{"StreamEncryptorHandle.encrypt_chunk()", kNames, 1, 1};
    PyObject* a[1];
    if (!bind_arguments(kSig, args, nargsf, kwnames, a)) return nullptr;
    EncryptorHandle* h = as_enc(self);
    // Exclusive because encryption moves the engine on to the next chunk while the lock is
    // released. A second thread using the same handle gets an error and cannot interleave with
    // this call.
    ExclusiveBorrow claim(h->borrow);
    if (!claim.ok()) return nullptr;
    Bytes plaintext;
    if (!convert_bytes(a[0], "plaintext", &plaintext)) return nullptr;
    // Tested under the claim, so no other thread can finalize the handle between this test and the
    // use of the engine.
    if (!h->engine) {
        raise_invalid("encryptor already finalized");
        return nullptr;
    }
    StreamEncryptor& engine = *h->engine;
    // Comes before the allocation, so an empty or oversized chunk is refused without reserving
    // memory for a frame.
    Result<std::size_t> frame_len = engine.frame_size(plaintext.size());
    if (!frame_len.ok()) return fail(frame_len.error());
    std::span<std::uint8_t> frame;
    PyRef frame_obj(new_bytes(frame_len.value(), &frame));
    if (!frame_obj) return nullptr;
    // The reference to the engine stays valid without the lock: finalize is what empties the
    // optional, and it needs the same exclusive claim.
    Status st = without_gil([&]() noexcept { return engine.encrypt_chunk(plaintext, frame); });
    // frame_obj is released on this path, so a partly written frame does not reach the caller.
    if (!st.ok()) return fail(st.error());
    return frame_obj.release();
}

// Works once per handle. The handle is closed before the marker is made, so a failed allocation or
// engine error below cannot be retried; the next call reports "encryptor already finalized".
PyObject* enc_finalize(PyObject* self, PyObject*) noexcept {
    EncryptorHandle* h = as_enc(self);
    ExclusiveBorrow claim(h->borrow);
    if (!claim.ok()) return nullptr;
    if (!h->engine) {
        raise_invalid("encryptor already finalized");
        return nullptr;
    }
    // Moving the value out does not empty the optional, which is why reset() has to follow. The
    // local then owns the engine and destroys it on each return.
    StreamEncryptor engine = std::move(*h->engine);
    h->engine.reset();  // finalized from here on, whatever follows
    std::span<std::uint8_t> marker;
    PyRef marker_obj(new_bytes(kEofMarkerSize, &marker));
    if (!marker_obj) return nullptr;
    // finalize is called on an rvalue, so the engine counts as consumed. first<>() turns the view
    // into the fixed-size span that the call takes.
    Status st = without_gil([&]() noexcept { return std::move(engine).finalize(marker.first<kEofMarkerSize>()); });
    if (!st.ok()) return fail(st.error());
    return marker_obj.release();
}

// Gives 0 once the handle is finalized, not the final count, so read it before calling finalize.
PyObject* enc_chunk_index(PyObject* self, PyObject*) noexcept {
    return read_handle<EncryptorHandle>(self, [](const StreamEncryptor* e) noexcept {
        return PyLong_FromUnsignedLong(e != nullptr ? e->chunk_index() : 0);
    });
}

// Also 0 after finalization; a live stream has a chunk size of at least 1 by the documented range.
PyObject* enc_chunk_size(PyObject* self, PyObject*) noexcept {
    return read_handle<EncryptorHandle>(self, [](const StreamEncryptor* e) noexcept {
        return PyLong_FromUnsignedLong(e != nullptr ? e->chunk_size() : 0);
    });
}

PyObject* enc_base_nonce(PyObject* self, PyObject*) noexcept {
    return read_handle<EncryptorHandle>(self, [](const StreamEncryptor* e) noexcept {
        // Static because Bytes is only a view of it. A finalized handle returns these twelve zero
        // bytes in place of the stream's nonce, so the length of the result does not change.
        static const std::uint8_t kZeros[12] = {};
        return bytes_from(e != nullptr ? Bytes(e->base_nonce()) : Bytes(kZeros));
    });
}

// ---------------------------------------------------------------- decryptor handle

// Shared start of decrypt_chunk and process_eof: state and tag checks.
bool check_open_and_tag(DecryptorHandle* h, Bytes tag) noexcept {
    // State comes before size: a finalized handle reports that, even if the tag is wrong too.
    if (!h->engine) {
        raise_invalid("decryptor already finalized");
        return false;
    }
    // Both callers go on to use tag.first<16>(), which is defined only if at least 16 bytes are
    // there.
    if (tag.size() != 16) {
        raise_invalid(kTagSize);
        return false;
    }
    return true;
}

PyObject* dec_decrypt_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"ciphertext", "tag"};
    static const Signature kSig{"StreamDecryptorHandle.decrypt_chunk()", kNames, 2, 2};
    PyObject* a[2];
    if (!bind_arguments(kSig, args, nargsf, kwnames, a)) return nullptr;
    DecryptorHandle* h = as_dec(self);
    // Exclusive because decryption advances the expected chunk position, and chunks are verified
    // in strict order.
    ExclusiveBorrow claim(h->borrow);
    if (!claim.ok()) return nullptr;
    Bytes ciphertext, tag;
    // The state and tag checks come last in the chain, since they need `tag` converted and the
    // claim held.
    if (!convert_bytes(a[0], "ciphertext", &ciphertext) || !convert_bytes(a[1], "tag", &tag) ||
        !check_open_and_tag(h, tag)) {
        return nullptr;
    }
    StreamDecryptor& engine = *h->engine;
    // The length test comes before the allocation: memory stays bounded by
    // the chunk size whatever the caller passes.
    Result<std::size_t> plaintext_len = engine.plaintext_size(ciphertext.size());
    if (!plaintext_len.ok()) return fail(plaintext_len.error());
    std::span<std::uint8_t> plaintext;
    PyRef plaintext_obj(new_bytes(plaintext_len.value(), &plaintext));
    if (!plaintext_obj) return nullptr;
    Status st = without_gil([&]() noexcept { return engine.decrypt_chunk(ciphertext, tag.first<16>(), plaintext); });
    // If the tag does not verify, plaintext_obj is dropped here, so output from a rejected chunk
    // is not returned to Python.
    if (!st.ok()) return fail(st.error());
    return plaintext_obj.release();
}

// Verifies the marker's tag but leaves the handle open. The engine remembers the result, and
// dec_finalize asks for it later.
PyObject* dec_process_eof(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"tag"};
    static const Signature kSig{"StreamDecryptorHandle.process_eof()", kNames, 1, 1};
    PyObject* a[1];
    if (!bind_arguments(kSig, args, nargsf, kwnames, a)) return nullptr;
    DecryptorHandle* h = as_dec(self);
    ExclusiveBorrow claim(h->borrow);
    if (!claim.ok()) return nullptr;
    Bytes tag;
    if (!convert_bytes(a[0], "tag", &tag) || !check_open_and_tag(h, tag)) return nullptr;
    StreamDecryptor& engine = *h->engine;
    Status st = without_gil([&]() noexcept { return engine.process_eof(tag.first<16>()); });
    if (!st.ok()) return fail(st.error());
    Py_RETURN_NONE;
}

// The last step for a reader. Chunks that each decrypted without error do not show that the stream
// is complete; only the verified EOF marker does, so output should not be taken as whole until
// this returns.
PyObject* dec_finalize(PyObject* self, PyObject*) noexcept {
    DecryptorHandle* h = as_dec(self);
    ExclusiveBorrow claim(h->borrow);
    if (!claim.ok()) return nullptr;
    if (!h->engine) {
        raise_invalid("already finalized");
        return nullptr;
    }
    // Read before the reset, which destroys the engine holding the answer.
    const bool eof_seen = h->engine->eof_seen();
    h->engine.reset();  // finalized either way
    if (!eof_seen) {
        // A stream that ended before its EOF marker was verified was cut short.
        raise_with(decryption_error_type, "stream truncated: EOF marker not verified");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Like the encryptor's accessor, falls back to 0 once finalized.
PyObject* dec_chunk_index(PyObject* self, PyObject*) noexcept {
    return read_handle<DecryptorHandle>(self, [](const StreamDecryptor* d) noexcept {
        return PyLong_FromUnsignedLong(d != nullptr ? d->chunk_index() : 0);
    });
}

PyObject* dec_chunk_size(PyObject* self, PyObject*) noexcept {
    return read_handle<DecryptorHandle>(self, [](const StreamDecryptor* d) noexcept {
        return PyLong_FromUnsignedLong(d != nullptr ? d->chunk_size() : 0);
    });
}

// False after finalize too, even a successful one, because the engine is gone by then. Success of
// the stream is told by finalize not raising.
PyObject* dec_eof_seen(PyObject* self, PyObject*) noexcept {
    return read_handle<DecryptorHandle>(
        self, [](const StreamDecryptor* d) noexcept { return PyBool_FromLong(d != nullptr && d->eof_seen()); });
}

// ---------------------------------------------------------------- types

PyMethodDef g_encryptor_methods[] = {
    {"encrypt_chunk", KORVIX_FASTCALL(enc_encrypt_chunk), METH_FASTCALL | METH_KEYWORDS,
     "encrypt_chunk($self, plaintext)\n--\n\n"
     "Cifra un chunk de plaintext.\n\n"
     "Devuelve el frame `[len || ciphertext || tag]`: la longitud del ciphertext en 4 bytes "
     "big-endian, el ciphertext y el tag de 16 bytes. El GIL se libera durante AES-GCM.\n\n"
     "Args:\n    plaintext: chunk no vacio de como maximo chunk_size bytes.\n\n"
     "Raises:\n    InvalidParameterError: chunk vacio o mayor que chunk_size, o cifrador "
     "finalizado.\n    RuntimeError: si el handle esta en uso por otro hilo.\n"},
    {"finalize", enc_finalize, METH_NOARGS,
     "finalize($self)\n--\n\n"
     "Emite el EOF marker (frame de longitud 0 con un tag sobre plaintext vacio).\n\n"
     "Despues de esta llamada el cifrador no puede usarse.\n"},
    {"chunk_index", enc_chunk_index, METH_NOARGS, "chunk_index($self)\n--\n\nChunks emitidos hasta ahora.\n"},
    {"chunk_size", enc_chunk_size, METH_NOARGS, "chunk_size($self)\n--\n\nTamano maximo de ciphertext por chunk.\n"},
    {"base_nonce", enc_base_nonce, METH_NOARGS,
     "base_nonce($self)\n--\n\nBase nonce (12 bytes aleatorios por stream).\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no base_nonce here, and eof_seen and process_eof have no encryptor counterpart. Methods
// without arguments skip the cast macro, as above.
PyMethodDef g_decryptor_methods[] = {
    {"decrypt_chunk", KORVIX_FASTCALL(dec_decrypt_chunk), METH_FASTCALL | METH_KEYWORDS,
     "decrypt_chunk($self, ciphertext, tag)\n--\n\n"
     "Descifra un chunk.\n\n"
     "Los chunks se verifican en orden estricto. El GIL se libera durante AES-GCM.\n\n"
     "Raises:\n    DecryptionError: tag invalido, orden incorrecto o chunk tras el EOF marker.\n"
     "    InvalidParameterError: tag que no mide 16 bytes, ciphertext mayor que chunk_size o "
     "descifrador finalizado.\n"},
    {"process_eof", KORVIX_FASTCALL(dec_process_eof), METH_FASTCALL | METH_KEYWORDS,
     "process_eof($self, tag)\n--\n\n"
     "Procesa el EOF marker (frame de longitud 0).\n\n"
     "Raises:\n    DecryptionError: si el tag no corresponde o el EOF marker ya fue visto.\n"},
    {"finalize", dec_finalize, METH_NOARGS,
     "finalize($self)\n--\n\n"
     "Verifica que el EOF marker fue visto.\n\n"
     "El handle queda finalizado en todo caso.\n\n"
     "Raises:\n    DecryptionError: si el EOF marker no fue verificado (stream truncado).\n"
     "    InvalidParameterError: si ya estaba finalizado.\n"},
    {"chunk_index", dec_chunk_index, METH_NOARGS, "chunk_index($self)\n--\n\nChunks descifrados hasta ahora.\n"},
    {"chunk_size", dec_chunk_size, METH_NOARGS, "chunk_size($self)\n--\n\nTamano maximo del ciphertext por chunk.\n"},
    {"eof_seen", dec_eof_seen, METH_NOARGS, "eof_seen($self)\n--\n\nTrue si el EOF marker fue procesado.\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The immutable flag stops Python code from setting or replacing attributes on the classes, which
// are shared across the process.
constexpr unsigned kHandleFlags = kClassFlags | Py_TPFLAGS_IMMUTABLETYPE;

// The handle_dealloc instance must name the same struct whose size the spec below gives; a
// mismatch would run destructors at wrong offsets.
PyType_Slot g_encryptor_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle de cifrador de stream. Conserva el shared_secret entre llamadas.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc<EncryptorHandle>)},
    {Py_tp_methods, g_encryptor_methods},
    {0, nullptr},
};
PyType_Slot g_decryptor_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle de descifrador de stream. Conserva el shared_secret entre llamadas.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc<DecryptorHandle>)},
    {Py_tp_methods, g_decryptor_methods},
    {0, nullptr},
};
// The size covers the C++ members after the object header, so alloc_instance reserves room for
// them. CPython takes the part of the name before the last dot as the class's __module__.
PyType_Spec g_encryptor_spec = {"builtins.StreamEncryptorHandle", static_cast<int>(sizeof(EncryptorHandle)), 0,
                                kHandleFlags, g_encryptor_slots};
PyType_Spec g_decryptor_spec = {"builtins.StreamDecryptorHandle", static_cast<int>(sizeof(DecryptorHandle)), 0,
                                kHandleFlags, g_decryptor_slots};

// Defined down here because it needs the spec; the earlier declaration lets stream_encryptor_new
// pass it to new_handle.
PyObject* stream_encryptor_handle_type() noexcept { return type_cell(&g_encryptor_type, &g_encryptor_spec, nullptr); }
PyObject* stream_decryptor_handle_type() noexcept { return type_cell(&g_decryptor_type, &g_decryptor_spec, nullptr); }

// Evaluation stops at the first failure, so the decryptor class is not requested once adding the
// encryptor class has failed. The -1 goes back to the module's execution step.
int add_objects(PyObject* module) noexcept {
    return add_object(module, "StreamEncryptorHandle", stream_encryptor_handle_type()) < 0 ||
                   add_object(module, "StreamDecryptorHandle", stream_decryptor_handle_type()) < 0
               ? -1
               : 0;
}

// Handles are meant to come from these two functions, which fill in the engine that the methods
// work on.
PyMethodDef g_methods[] = {
    {"stream_encryptor_new", KORVIX_FASTCALL(stream_encryptor_new), METH_FASTCALL | METH_KEYWORDS,
     "stream_encryptor_new(recipient_public_key, chunk_size, level=...)\n--\n\n"
     "Encapsula + crea un StreamEncryptor.\n\n"
     "Args:\n    recipient_public_key: clave publica ML-KEM del receptor (bytes).\n"
     "    chunk_size: tamano maximo de cada chunk, de 1 a 16 MiB.\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    Tupla (header: bytes, StreamEncryptorHandle). El header es capsula || base "
     "nonce (12) || chunk_size (4, big-endian).\n\n"
     "Raises:\n    InvalidParameterError: clave de tamano incorrecto o chunk_size fuera de rango.\n"
     "    OverflowError: chunk_size no cabe en 32 bits.\n"
     "    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {"stream_decryptor_from_header", KORVIX_FASTCALL(stream_decryptor_from_header), METH_FASTCALL | METH_KEYWORDS,
     "stream_decryptor_from_header(header_bytes, secret_key, level)\n--\n\n"
     "Decapsula + crea un StreamDecryptor desde un header.\n\n"
     "Args:\n    header_bytes: header del stream (bytes; lo que sigue al header se ignora).\n"
     "    secret_key: clave secreta ML-KEM (bytes).\n    level: SecurityLevel del stream.\n\n"
     "Returns:\n    StreamDecryptorHandle.\n\n"
     "Raises:\n    InvalidParameterError: header corto, clave de tamano incorrecto o chunk_size "
     "fuera de rango.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This topic fills the second member as well: add_objects puts the two handle classes into the
// module beside the functions.
const Topic g_topic_stream = {g_methods, add_objects};

}  // namespace korvix::py
