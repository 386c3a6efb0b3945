// AESGCM and ChaCha20Poly1305: AEAD key objects holding an engine key
// (AES-128/256-GCM, ChaCha20-Poly1305), wiped when the object goes away.
//   Class(key); .encrypt(nonce, data, associated_data=None) -> ciphertext || tag
//               .decrypt(nonce, data, associated_data=None) -> plaintext
#include <array>
#include <cstring>
#include <new>
#include <type_traits>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/py_ref.hpp"
#include "native/native_args.hpp"
#include "native/topics.hpp"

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

bool parse_call(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                AeadCall* call) noexcept {
    PyObject* a[3];
    BufferView nonce;
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "nonce", &nonce) ||
        !convert_buffer(a[1], "data", &call->data) ||
        (a[2] != nullptr && a[2] != Py_None && !convert_buffer(a[2], "associated_data", &call->aad))) {
        return false;
    }
    if (nonce.size() != kNonceSize) {
        raise_with(invalid_parameter_error_type, "nonce must be 12 bytes");
        return false;
    }
    std::memcpy(call->nonce.data(), nonce.span().data(), kNonceSize);
    call->data_obj = a[1];
    return true;
}

// ciphertext || tag, written by the engine straight into the result.
template <class Key>
PyObject* encrypt_with(const Key& key, const AeadCall& c) noexcept {
    const std::size_t n = c.data.size();
    if (n > Key::kMaxPlaintext) {
        raise_with(invalid_parameter_error_type, "data is too long for this AEAD");
        return nullptr;
    }
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n + kTagSize, &out));
    if (!result) return nullptr;
    const bool ok = maybe_without_gil(n + c.aad.size(), [&]() noexcept {
        return key.seal(c.nonce, c.aad.span(), c.data.span(), out.first(n), out.subspan(n).template first<kTagSize>());
    });
    if (!ok) {
        raise_internal_fault("AEAD seal refused checked sizes");
        return nullptr;
    }
    return result.release();
}

// The plaintext, or DecryptionError. Open reads the ciphertext twice (for the
// tag, then to decrypt), so anything but an immutable bytes object is first
// copied into the result and opened in place.
template <class Key>
PyObject* decrypt_with(const Key& key, const AeadCall& c) noexcept {
    // AES-GCM's failure keeps the core's text (a null message).
    const Error failure{ErrorKind::Decryption, std::is_same_v<Key, ChaCha20Poly1305>
                                                   ? "ChaCha20-Poly1305 authentication tag verification failed"
                                                   : nullptr};
    if (c.data.size() < kTagSize || c.data.size() - kTagSize > Key::kMaxPlaintext) return fail(failure);
    const std::size_t n = c.data.size() - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    std::memcpy(tag.data(), c.data.span().data() + n, kTagSize);
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n, &out));
    if (!result) return nullptr;
    std::span<const std::uint8_t> in = c.data.span().first(n);
    if (!PyBytes_CheckExact(c.data_obj)) {
        if (n != 0) std::memcpy(out.data(), in.data(), n);
        in = out;
    }
    const bool ok = maybe_without_gil(n + c.aad.size(),
                                      [&]() noexcept { return key.open(c.nonce, c.aad.span(), in, tag, out); });
    if (!ok) return fail(failure);  // `out` holds only zeros, and goes with `result`
    return result.release();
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

// ------------------------------------------------------------------ AESGCM

struct AesGcmObject {
    PyObject_HEAD
    Aes256Gcm* k256;  // exactly one of the two is set
    Aes128Gcm* k128;
};

template <class F>
PyObject* with_gcm_key(PyObject* self, F&& f) noexcept {
    const auto* o = reinterpret_cast<const AesGcmObject*>(self);
    return o->k256 != nullptr ? f(*o->k256) : f(*o->k128);
}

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

const char* const kCallNames[] = {"nonce", "data", "associated_data"};

PyObject* aesgcm_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"AESGCM.encrypt()", kCallNames, 3, 2};
    AeadCall c;
    if (!parse_call(kSig, args, nargsf, kwnames, &c)) return nullptr;
    return with_gcm_key(self, [&](const auto& key) noexcept { return encrypt_with(key, c); });
}

PyObject* aesgcm_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"AESGCM.decrypt()", kCallNames, 3, 2};
    AeadCall c;
    if (!parse_call(kSig, args, nargsf, kwnames, &c)) return nullptr;
    return with_gcm_key(self, [&](const auto& key) noexcept { return decrypt_with(key, c); });
}

PyMethodDef g_aesgcm_methods[] = {
    {"encrypt", KORVIX_FASTCALL(aesgcm_encrypt), METH_FASTCALL | METH_KEYWORDS,
     "encrypt($self, nonce, data, associated_data=None)\n--\n\n"
     "AES-GCM encryption (NIST SP 800-38D) with a 12-byte nonce: ciphertext || 16-byte tag."},
    {"decrypt", KORVIX_FASTCALL(aesgcm_decrypt), METH_FASTCALL | METH_KEYWORDS,
     "decrypt($self, nonce, data, associated_data=None)\n--\n\n"
     "AES-GCM decryption of ciphertext || tag: the plaintext, or korvix.DecryptionError."},
    {nullptr, nullptr, 0, nullptr},
};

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
    PyObject_HEAD
    ChaCha20Poly1305* key;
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

PyObject* chacha_encrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"ChaCha20Poly1305.encrypt()", kCallNames, 3, 2};
    AeadCall c;
    if (!parse_call(kSig, args, nargsf, kwnames, &c)) return nullptr;
    return encrypt_with(*reinterpret_cast<const ChachaObject*>(self)->key, c);
}

PyObject* chacha_decrypt(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"ChaCha20Poly1305.decrypt()", kCallNames, 3, 2};
    AeadCall c;
    if (!parse_call(kSig, args, nargsf, kwnames, &c)) return nullptr;
    return decrypt_with(*reinterpret_cast<const ChachaObject*>(self)->key, c);
}

PyMethodDef g_chacha_methods[] = {
    {"encrypt", KORVIX_FASTCALL(chacha_encrypt), METH_FASTCALL | METH_KEYWORDS,
     "encrypt($self, nonce, data, associated_data=None)\n--\n\n"
     "ChaCha20-Poly1305 encryption (RFC 8439) with a 12-byte nonce: ciphertext || 16-byte tag."},
    {"decrypt", KORVIX_FASTCALL(chacha_decrypt), METH_FASTCALL | METH_KEYWORDS,
     "decrypt($self, nonce, data, associated_data=None)\n--\n\n"
     "ChaCha20-Poly1305 decryption of ciphertext || tag: the plaintext, or korvix.DecryptionError."},
    {nullptr, nullptr, 0, nullptr},
};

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

const NativeTopic g_topic_aead = {nullptr, add_types};

}  // namespace korvix::py
