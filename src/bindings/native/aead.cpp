// AESGCM and ChaCha20Poly1305: AEAD key objects holding an engine key
// (AES-128/256-GCM, ChaCha20-Poly1305), wiped when the object goes away.
//   Class(key); .encrypt(nonce, data, associated_data=None) -> ciphertext || tag
//               .decrypt(nonce, data, associated_data=None) -> plaintext
//               .encrypt_into / .decrypt_into(nonce, data, associated_data, buf)
//                   -> bytes written into the caller's buffer
#include <array>
#include <cstring>
#include <new>
#include <type_traits>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "base/bytes.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"

namespace korvix::py {

namespace {

using aead::Aes128Gcm;
using aead::Aes256Gcm;
using aead::ChaCha20Poly1305;

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// One call's arguments. The nonce is copied (the engine reads it more than
// once); data and associated data stay views held for the call.
struct AeadCall {
    std::array<std::uint8_t, kNonceSize> nonce{};
    PyObject* data_obj = nullptr;
    BufferView data, aad;
};

// Binds (nonce, data, associated_data) and, when `buf` is given, the fourth
// argument, the caller's output buffer.
bool parse_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, AeadCall* call,
                WritableBuffer* buf = nullptr) noexcept {
    PyObject* a[4];
    BufferView nonce;
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "nonce", &nonce) ||
        !convert_buffer(a[1], "data", &call->data) ||
        (a[2] != nullptr && a[2] != Py_None && !convert_buffer(a[2], "associated_data", &call->aad)) ||
        (buf != nullptr && !convert_writable_buffer(a[3], "buf", buf))) {
        return false;
    }
    if (nonce.size() != kNonceSize) {
        raise_with(invalid_parameter_error_type, "nonce must be 12 bytes");
        return false;
    }
    copy_bytes(call->nonce, nonce.span());
    call->data_obj = a[1];
    return true;
}

// The caller's buffer may be the very memory of the data (in place) or apart
// from it; a partial overlap would have the engine read what it already
// wrote. The associated data must lie apart from it too.
bool check_aliasing(const AeadCall& c, std::span<const std::uint8_t> out) noexcept {
    const std::span<const std::uint8_t> in = c.data.span();
    const bool in_place = !in.empty() && in.data() == out.data();
    if ((in_place || disjoint(in, out)) && disjoint(c.aad.span(), out)) return true;
    raise_with(invalid_parameter_error_type,
               "buf must be the memory of data itself or not overlap data or associated_data");
    return false;
}

template <class Key>
bool check_plaintext_size(std::size_t n) noexcept {
    if (n <= Key::kMaxPlaintext) return true;
    raise_with(invalid_parameter_error_type, "data is too long for this AEAD");
    return false;
}

// `where`: Cached for a fresh result object, Streamed for a caller's buffer
// already in place (AES-GCM may then write large outputs around the caches;
// ChaCha20-Poly1305 writes the same way for both).
using aead::GcmOutput;

template <class Key>
bool key_seal(const Key& key, const AeadCall& c, std::span<std::uint8_t> out, std::span<std::uint8_t, kTagSize> tag,
              GcmOutput where) noexcept {
    if constexpr (std::is_same_v<Key, ChaCha20Poly1305>) {
        (void)where;
        return key.seal(c.nonce, c.aad.span(), c.data.span(), out, tag);
    } else {
        return key.seal(c.nonce, c.aad.span(), c.data.span(), out, tag, where);
    }
}

template <class Key>
bool key_open(const Key& key, const AeadCall& c, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t, kTagSize> tag, std::span<std::uint8_t> out, GcmOutput where) noexcept {
    if constexpr (std::is_same_v<Key, ChaCha20Poly1305>) {
        (void)where;
        return key.open(c.nonce, c.aad.span(), in, tag, out);
    } else {
        return key.open(c.nonce, c.aad.span(), in, tag, out, where);
    }
}

// ciphertext || tag into `out` (n + 16 bytes), with the lock released for
// large inputs. False with an exception set if the engine refused.
template <class Key>
bool seal_into(const Key& key, const AeadCall& c, std::span<std::uint8_t> out, GcmOutput where) noexcept {
    const std::size_t n = c.data.size();
    const bool ok = maybe_without_gil(n + c.aad.size(), [&]() noexcept {
        return key_seal(key, c, out.first(n), out.subspan(n).template first<kTagSize>(), where);
    });
    if (!ok) raise_internal_fault("AEAD seal refused checked sizes");
    return ok;
}

// ciphertext || tag, written by the engine straight into the result.
template <class Key>
PyObject* encrypt_with(const Key& key, const AeadCall& c) noexcept {
    const std::size_t n = c.data.size();
    if (!check_plaintext_size<Key>(n)) return nullptr;
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n + kTagSize, &out));
    if (!result || !seal_into(key, c, out, GcmOutput::Cached)) return nullptr;
    return result.release();
}

// encrypt_into: ciphertext || tag into the caller's buffer; its length.
template <class Key>
PyObject* encrypt_into_with(const Key& key, const AeadCall& c, const WritableBuffer& buf) noexcept {
    const std::size_t n = c.data.size();
    if (!check_plaintext_size<Key>(n) || !check_output_size(buf, "buf", n + kTagSize) ||
        !check_aliasing(c, buf.span()) || !seal_into(key, c, buf.span(), GcmOutput::Streamed)) {
        return nullptr;
    }
    return PyLong_FromSize_t(n + kTagSize);
}

// The decryption failure. AES-GCM's keeps the core's text (a null message).
template <class Key>
PyObject* decryption_failed() noexcept {
    return fail(Error{ErrorKind::Decryption, std::is_same_v<Key, ChaCha20Poly1305>
                                                 ? "ChaCha20-Poly1305 authentication tag verification failed"
                                                 : nullptr});
}

// Opens ciphertext || tag into `out` (the ciphertext's length). Open reads
// the ciphertext twice (for the tag, then to decrypt), so a ciphertext that
// is not an immutable bytes object is first copied into `out` and opened in
// place: a change made meanwhile by another thread cannot slip between the
// two reads. On failure `out` holds only zeros.
template <class Key>
bool open_into(const Key& key, const AeadCall& c, std::span<std::uint8_t> out, GcmOutput where) noexcept {
    const std::size_t n = out.size();
    std::array<std::uint8_t, kTagSize> tag;
    copy_bytes(tag, c.data.span().subspan(n, kTagSize));
    std::span<const std::uint8_t> in = c.data.span().first(n);
    if (!PyBytes_CheckExact(c.data_obj) && in.data() != out.data()) {
        move_bytes(out, in);
        in = out;
    }
    return maybe_without_gil(n + c.aad.size(), [&]() noexcept { return key_open(key, c, in, tag, out, where); });
}

// The ciphertext's length, or a decryption failure for data too short to
// hold a tag or too long for the AEAD.
template <class Key>
bool ciphertext_size(const AeadCall& c, std::size_t* n) noexcept {
    if (c.data.size() < kTagSize || c.data.size() - kTagSize > Key::kMaxPlaintext) return false;
    *n = c.data.size() - kTagSize;
    return true;
}

// The plaintext, or DecryptionError.
template <class Key>
PyObject* decrypt_with(const Key& key, const AeadCall& c) noexcept {
    std::size_t n = 0;
    if (!ciphertext_size<Key>(c, &n)) return decryption_failed<Key>();
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n, &out));
    if (!result) return nullptr;
    if (!open_into(key, c, out, GcmOutput::Cached)) return decryption_failed<Key>();  // `out` goes with `result`
    return result.release();
}

// decrypt_into: the plaintext into the caller's buffer; its length.
template <class Key>
PyObject* decrypt_into_with(const Key& key, const AeadCall& c, const WritableBuffer& buf) noexcept {
    std::size_t n = 0;
    if (!ciphertext_size<Key>(c, &n)) return decryption_failed<Key>();
    if (!check_output_size(buf, "buf", n) || !check_aliasing(c, buf.span())) return nullptr;
    if (!open_into(key, c, buf.span(), GcmOutput::Streamed)) return decryption_failed<Key>();
    return PyLong_FromSize_t(n);
}

// The one argument of a constructor, `key` (any bytes-like object).
// `format` is "O:<class name>" for PyArg_ParseTupleAndKeywords.
bool parse_key(const char* format, PyObject* args, PyObject* kwargs, BufferView* key) noexcept {
    static char kKey[] = "key";
    static char* kNames[] = {kKey, nullptr};
    PyObject* obj = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, kNames, &obj) != 0 && convert_buffer(obj, "key", key);
}

// Instances of the heap types below: allocated zeroed, freed with a
// reference to their type dropped.
PyObject* new_instance(PyTypeObject* type) noexcept { return PyType_GenericAlloc(type, 0); }

void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// The methods, shared by both classes: M names the class's methods and
// hands its engine key to a function.
enum class Op { Encrypt, Decrypt, EncryptInto, DecryptInto };

const char* const kCallNames[] = {"nonce", "data", "associated_data", "buf"};

template <class M, Op op>
PyObject* aead_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    constexpr bool kInto = op == Op::EncryptInto || op == Op::DecryptInto;
    // encrypt/decrypt: associated_data may be left out; the _into forms
    // take all four, as cryptography's do.
    static const Signature kSig{M::kDisplay[static_cast<int>(op)], kCallNames, kInto ? 4u : 3u, kInto ? 4u : 2u};
    AeadCall c;
    WritableBuffer buf;
    if (!parse_call(kSig, args, nargsf, kwnames, &c, kInto ? &buf : nullptr)) return nullptr;
    return M::with_key(self, [&](const auto& key) noexcept -> PyObject* {
        if constexpr (op == Op::Encrypt) return encrypt_with(key, c);
        if constexpr (op == Op::Decrypt) return decrypt_with(key, c);
        if constexpr (op == Op::EncryptInto) return encrypt_into_with(key, c, buf);
        if constexpr (op == Op::DecryptInto) return decrypt_into_with(key, c, buf);
    });
}

// The method table of class M, whose AEAD is `aead` as `reference` defines it.
#define KORVIX_AEAD_METHODS(M, aead, reference)                                                             \
    {"encrypt", KORVIX_FASTCALL((aead_method<M, Op::Encrypt>)), METH_FASTCALL | METH_KEYWORDS,              \
     "encrypt($self, nonce, data, associated_data=None)\n--\n\n" aead " encryption (" reference             \
     ") with a 12-byte nonce: ciphertext || 16-byte tag."},                                                 \
        {"decrypt", KORVIX_FASTCALL((aead_method<M, Op::Decrypt>)), METH_FASTCALL | METH_KEYWORDS,          \
         "decrypt($self, nonce, data, associated_data=None)\n--\n\n" aead                                   \
         " decryption of ciphertext || tag: the plaintext, or korvix.DecryptionError."},                    \
        {"encrypt_into", KORVIX_FASTCALL((aead_method<M, Op::EncryptInto>)), METH_FASTCALL | METH_KEYWORDS, \
         "encrypt_into($self, nonce, data, associated_data, buf)\n--\n\n" aead                              \
         " encryption into `buf`, a writable buffer of exactly len(data) + 16 bytes (ciphertext || tag);"   \
         " returns the number of bytes written."},                                                          \
        {"decrypt_into", KORVIX_FASTCALL((aead_method<M, Op::DecryptInto>)), METH_FASTCALL | METH_KEYWORDS, \
         "decrypt_into($self, nonce, data, associated_data, buf)\n--\n\n" aead                              \
         " decryption of ciphertext || tag into `buf`, a writable buffer of exactly len(data) - 16 bytes;"  \
         " returns the number of bytes written, or raises korvix.DecryptionError with `buf` zeroed."},      \
    {                                                                                                       \
        nullptr, nullptr, 0, nullptr                                                                        \
    }

// ------------------------------------------------------------------ AESGCM

struct AesGcmObject {
    PyObject_HEAD Aes256Gcm* k256;  // exactly one of the two is set
    Aes128Gcm* k128;
};

PyObject* aesgcm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    BufferView key;
    if (!parse_key("O:AESGCM", args, kwargs, &key)) return nullptr;
    if (key.size() != 16 && key.size() != 32) {
        raise_with(invalid_parameter_error_type, "AESGCM key must be 16 or 32 bytes");
        return nullptr;
    }
    PyRef self(new_instance(type));
    if (!self) return nullptr;
    auto* o = reinterpret_cast<AesGcmObject*>(self.get());
    if (key.size() == 32) {
        o->k256 = new (std::nothrow) Aes256Gcm(key.span().first<32>());
    } else {
        o->k128 = new (std::nothrow) Aes128Gcm(key.span().first<16>());
    }
    if (o->k256 == nullptr && o->k128 == nullptr) return PyErr_NoMemory();
    return self.release();
}

void aesgcm_dealloc(PyObject* self) noexcept {
    auto* o = reinterpret_cast<AesGcmObject*>(self);
    delete o->k256;  // the destructors wipe the key schedule
    delete o->k128;
    free_instance(self);
}

struct GcmMethods {
    static constexpr const char* kDisplay[] = {"AESGCM.encrypt()", "AESGCM.decrypt()", "AESGCM.encrypt_into()",
                                               "AESGCM.decrypt_into()"};
    template <class F>
    static PyObject* with_key(PyObject* self, F&& f) noexcept {
        const auto* o = reinterpret_cast<const AesGcmObject*>(self);
        return o->k256 != nullptr ? f(*o->k256) : f(*o->k128);
    }
};

PyMethodDef g_aesgcm_methods[] = {KORVIX_AEAD_METHODS(GcmMethods, "AES-GCM", "NIST SP 800-38D")};

PyType_Slot g_aesgcm_slots[] = {
    {Py_tp_doc, const_cast<char*>("AESGCM(key)\n--\n\nAES-128-GCM or AES-256-GCM under a 16- or 32-byte key.")},
    {Py_tp_new, reinterpret_cast<void*>(aesgcm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(aesgcm_dealloc)},
    {Py_tp_methods, g_aesgcm_methods},
    {0, nullptr},
};

PyType_Spec g_aesgcm_spec = {"korvix.hazmat.AESGCM", static_cast<int>(sizeof(AesGcmObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_aesgcm_slots};

// ------------------------------------------------------- ChaCha20Poly1305

struct ChachaObject {
    PyObject_HEAD ChaCha20Poly1305* key;
};

PyObject* chacha_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    BufferView key;
    if (!parse_key("O:ChaCha20Poly1305", args, kwargs, &key)) return nullptr;
    if (key.size() != 32) {
        raise_with(invalid_parameter_error_type, "ChaCha20Poly1305 key must be 32 bytes");
        return nullptr;
    }
    PyRef self(new_instance(type));
    if (!self) return nullptr;
    auto* o = reinterpret_cast<ChachaObject*>(self.get());
    o->key = new (std::nothrow) ChaCha20Poly1305(key.span().first<32>());
    if (o->key == nullptr) return PyErr_NoMemory();
    return self.release();
}

void chacha_dealloc(PyObject* self) noexcept {
    delete reinterpret_cast<ChachaObject*>(self)->key;  // the destructor wipes the key
    free_instance(self);
}

struct ChachaMethods {
    static constexpr const char* kDisplay[] = {"ChaCha20Poly1305.encrypt()", "ChaCha20Poly1305.decrypt()",
                                               "ChaCha20Poly1305.encrypt_into()", "ChaCha20Poly1305.decrypt_into()"};
    template <class F>
    static PyObject* with_key(PyObject* self, F&& f) noexcept {
        return f(*reinterpret_cast<const ChachaObject*>(self)->key);
    }
};

PyMethodDef g_chacha_methods[] = {KORVIX_AEAD_METHODS(ChachaMethods, "ChaCha20-Poly1305", "RFC 8439")};

PyType_Slot g_chacha_slots[] = {
    {Py_tp_doc, const_cast<char*>("ChaCha20Poly1305(key)\n--\n\nChaCha20-Poly1305 (RFC 8439) under a 32-byte key.")},
    {Py_tp_new, reinterpret_cast<void*>(chacha_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(chacha_dealloc)},
    {Py_tp_methods, g_chacha_methods},
    {0, nullptr},
};

PyType_Spec g_chacha_spec = {"korvix.hazmat.ChaCha20Poly1305", static_cast<int>(sizeof(ChachaObject)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_chacha_slots};

int add_types(PyObject* module) noexcept {
    for (PyType_Spec* spec : {&g_aesgcm_spec, &g_chacha_spec}) {
        PyRef type(PyType_FromSpec(spec));
        const char* name = std::strrchr(spec->name, '.') + 1;
        if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace

const Topic g_topic_aead = {nullptr, add_types};

}  // namespace korvix::py
