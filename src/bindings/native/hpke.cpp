// HPKE for korvix.hpke (positional-only entry points, not for direct use; the Python face
// binds names, defaults and the enums):
//   hpke_generate_key_pair(kem) -> (private_key, public_key)
//   hpke_derive_key_pair(kem, ikm) -> (private_key, public_key)
//   hpke_encrypt(kem, kdf, aead, plaintext, public_key, info, aad, ephemeral|None) -> enc || ct
//   hpke_decrypt(kem, kdf, aead, ciphertext, private_key, info, aad) -> plaintext
//   hpke_setup_sender(kem, kdf, aead, public_key, info, psk, psk_id, sender_sk, ephemeral) -> (enc, ctx)
//   hpke_setup_recipient(kem, kdf, aead, enc, private_key, info, psk, psk_id, sender_pk) -> ctx
// (psk, psk_id, sender keys and ephemeral may be None.) A context object
// (HPKEContext) holds the engine context, wiped when it goes. Its methods are
// serialised by the object's own lock (common/locks.hpp), never by the
// interpreter's: one context's sequence number advances for one message at a
// time, whichever threads call. Every call releases the interpreter lock
// around AEAD work of 4 KiB or more.
#include <cstring>
#include <new>

#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/locks.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "hpke/hpke.hpp"

namespace korvix::py {

namespace {

using hpke::Context;
using hpke::KemId;
using hpke::kTagSize;
using hpke::Suite;

struct ContextObject {
    PyObject_HEAD SerialLock lock;  // held by every method
    Context* ctx;
};

bool parse_suite(PyObject* const* args, Suite* out) noexcept {
    std::uint32_t kem = 0, kdf = 0, aead = 0;
    if (!convert_id(args[0], "kem", &kem) || !convert_id(args[1], "kdf", &kdf) || !convert_id(args[2], "aead", &aead)) {
        return false;
    }
    const Result<Suite> s = hpke::suite_from_ids(kem, kdf, aead);
    if (!s.ok()) {
        fail(s.error());
        return false;
    }
    *out = s.value();
    return true;
}

bool parse_kem(PyObject* obj, KemId* out) noexcept {
    std::uint32_t kem = 0;
    if (!convert_id(obj, "kem", &kem)) return false;
    const Result<Suite> s = hpke::suite_from_ids(kem, 0x0001, 0x0001);
    if (!s.ok()) {
        fail(s.error());
        return false;
    }
    *out = s.value().kem;
    return true;
}

PyObject* key_pair(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> pk) noexcept {
    PyRef a(bytes_from(sk)), b(bytes_from(pk));
    if (!a || !b) return nullptr;
    return tuple_of(a.get(), b.get());
}

PyObject* generate_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    KemId kem{};
    if (!bind_positional("hpke_generate_key_pair()", nargs, 1) || !parse_kem(args[0], &kem)) return nullptr;
    SecretArray<hpke::kMaxPrivateKeySize> sk;
    std::uint8_t pk[hpke::kMaxPublicKeySize];
    const auto sk_view = sk.span().first(hpke::private_key_size(kem));
    const auto pk_view = std::span<std::uint8_t>(pk, hpke::public_key_size(kem));
    const Status st = hpke::generate_key_pair(kem, sk_view, pk_view);
    if (!st.ok()) return fail(st.error());
    return key_pair(sk_view, pk_view);
}

PyObject* derive_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    KemId kem{};
    BufferView ikm;
    if (!bind_positional("hpke_derive_key_pair()", nargs, 2) || !parse_kem(args[0], &kem) ||
        !convert_buffer(args[1], "ikm", &ikm)) {
        return nullptr;
    }
    SecretArray<hpke::kMaxPrivateKeySize> sk;
    std::uint8_t pk[hpke::kMaxPublicKeySize];
    const auto sk_view = sk.span().first(hpke::private_key_size(kem));
    const auto pk_view = std::span<std::uint8_t>(pk, hpke::public_key_size(kem));
    const Status st = hpke::derive_key_pair(kem, ikm.span(), sk_view, pk_view);
    if (!st.ok()) return fail(st.error());
    return key_pair(sk_view, pk_view);
}

// ------------------------------------------------------------ single shot

// The bytes of `view` (held from `obj`) for an engine call that reads them
// more than once: another thread may write to a mutable buffer meanwhile, so
// anything but an immutable bytes object is copied into `copy` first.
std::span<const std::uint8_t> read_once(PyObject* obj, const BufferView& view, SecretBytes* copy) noexcept {
    if (PyBytes_CheckExact(obj)) return view.span();
    *copy = SecretBytes(std::vector<std::uint8_t>(view.span().begin(), view.span().end()));
    return copy->span();
}

PyObject* encrypt_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Suite suite{};
    BufferView pt, pk, info, aad, eph;
    if (!bind_positional("hpke_encrypt()", nargs, 8) || !parse_suite(args, &suite) ||
        !convert_buffer(args[3], "plaintext", &pt) || !convert_buffer(args[4], "public_key", &pk) ||
        !convert_buffer(args[5], "info", &info) || !convert_buffer(args[6], "aad", &aad) ||
        !optional_buffer(args[7], "ephemeral", true, &eph)) {
        return nullptr;
    }
    if (suite.aead == hpke::AeadId::ExportOnly) {
        raise_with(invalid_parameter_error_type, "HPKE: an export-only suite cannot encrypt");
        return nullptr;
    }
    const std::size_t nenc = hpke::enc_size(suite.kem), n = pt.size();
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(nenc + n + kTagSize, &out));
    if (!result) return nullptr;
    Context ctx;
    const hpke::SetupInputs in{info.span(), {}, {}};
    const Status st = hpke::setup_sender(suite, pk.span(), in, {}, eph.span(), out.first(nenc), ctx);
    if (!st.ok()) return fail(st.error());
    const Status sealed = maybe_without_gil(
        n + aad.size(), [&]() noexcept { return ctx.seal(aad.span(), pt.span(), out.subspan(nenc)); });
    if (!sealed.ok()) return fail(sealed.error());
    return result.release();
}

PyObject* decrypt_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Suite suite{};
    BufferView ct, sk, info, aad;
    if (!bind_positional("hpke_decrypt()", nargs, 7) || !parse_suite(args, &suite) ||
        !convert_buffer(args[3], "ciphertext", &ct) || !convert_buffer(args[4], "private_key", &sk) ||
        !convert_buffer(args[5], "info", &info) || !convert_buffer(args[6], "aad", &aad)) {
        return nullptr;
    }
    if (suite.aead == hpke::AeadId::ExportOnly) {
        raise_with(invalid_parameter_error_type, "HPKE: an export-only suite cannot decrypt");
        return nullptr;
    }
    if (sk.size() != hpke::private_key_size(suite.kem)) {
        raise_with(invalid_parameter_error_type, "HPKE: the private key has the wrong size for this KEM");
        return nullptr;
    }
    const std::size_t nenc = hpke::enc_size(suite.kem);
    if (ct.size() < nenc + kTagSize) {
        return fail(decryption_error("HPKE: the ciphertext is shorter than enc and a tag"));
    }
    const std::size_t n = ct.size() - nenc - kTagSize;
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n, &out));
    if (!result) return nullptr;
    // enc is read in several places and the body twice (tag, then decrypt).
    SecretBytes copy;
    const std::span<const std::uint8_t> input = read_once(args[3], ct, &copy);
    Context ctx;
    const hpke::SetupInputs in{info.span(), {}, {}};
    const Status st = hpke::setup_recipient(suite, input.first(nenc), sk.span(), in, {}, ctx);
    if (!st.ok()) {
        if (st.error().kind == ErrorKind::Decapsulation) {
            return fail(decryption_error("HPKE: the encapsulated key was refused"));
        }
        return fail(st.error());
    }
    const Status opened =
        maybe_without_gil(n + aad.size(), [&]() noexcept { return ctx.open(aad.span(), input.subspan(nenc), out); });
    if (!opened.ok()) return fail(opened.error());
    return result.release();
}

// ---------------------------------------------------------------- contexts

// A new HPKEContext of this module (its own class: multi-phase init may make
// several module objects) owning ctx, which is deleted on failure.
PyObject* wrap_context(PyObject* module, Context* ctx) noexcept {
    PyRef type(PyObject_GetAttrString(module, "HPKEContext"));
    auto* self =
        type ? reinterpret_cast<ContextObject*>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type.get()), 0))
             : nullptr;
    if (self == nullptr) {
        delete ctx;
        return nullptr;
    }
    new (&self->lock) SerialLock();
    self->ctx = ctx;
    return reinterpret_cast<PyObject*>(self);
}

// psk, psk_id and the sender key or public key, all optional (None).
struct SetupArgs {
    BufferView info, psk, psk_id, sender_key;
};

bool parse_setup(PyObject* const* args, SetupArgs* s) noexcept {
    return convert_buffer(args[0], "info", &s->info) && optional_buffer(args[1], "psk", true, &s->psk) &&
           optional_buffer(args[2], "psk_id", true, &s->psk_id) &&
           optional_buffer(args[3], "sender_key", true, &s->sender_key);
}

PyObject* setup_sender_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Suite suite{};
    BufferView pk, eph;
    SetupArgs s;
    if (!bind_positional("hpke_setup_sender()", nargs, 9) || !parse_suite(args, &suite) ||
        !convert_buffer(args[3], "public_key", &pk) || !parse_setup(args + 4, &s) ||
        !optional_buffer(args[8], "ephemeral", true, &eph)) {
        return nullptr;
    }
    auto* ctx = new (std::nothrow) Context();
    if (ctx == nullptr) return PyErr_NoMemory();
    std::uint8_t enc[hpke::kMaxEncSize];
    const std::size_t nenc = hpke::enc_size(suite.kem);
    const hpke::SetupInputs in{s.info.span(), s.psk.span(), s.psk_id.span()};
    const Status st = hpke::setup_sender(suite, pk.span(), in, s.sender_key.span(), eph.span(),
                                         std::span<std::uint8_t>(enc, nenc), *ctx);
    if (!st.ok()) {
        delete ctx;
        return fail(st.error());
    }
    PyRef enc_obj(bytes_from(std::span<const std::uint8_t>(enc, nenc)));
    PyRef ctx_obj(wrap_context(module, ctx));
    if (!enc_obj || !ctx_obj) return nullptr;
    return tuple_of(enc_obj.get(), ctx_obj.get());
}

PyObject* setup_recipient_fn(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    Suite suite{};
    BufferView enc, sk;
    SetupArgs s;
    if (!bind_positional("hpke_setup_recipient()", nargs, 9) || !parse_suite(args, &suite) ||
        !convert_buffer(args[3], "enc", &enc) || !convert_buffer(args[4], "private_key", &sk) ||
        !parse_setup(args + 5, &s)) {
        return nullptr;
    }
    auto* ctx = new (std::nothrow) Context();
    if (ctx == nullptr) return PyErr_NoMemory();
    const hpke::SetupInputs in{s.info.span(), s.psk.span(), s.psk_id.span()};
    const Status st = hpke::setup_recipient(suite, enc.span(), sk.span(), in, s.sender_key.span(), *ctx);
    if (!st.ok()) {
        delete ctx;
        return fail(st.error());
    }
    return wrap_context(module, ctx);
}

// f(context) with the object's lock held.
template <class F>
PyObject* with_context(PyObject* self, F f) noexcept {
    auto* obj = reinterpret_cast<ContextObject*>(self);
    Serialised serialised(obj->lock);
    return f(*obj->ctx);
}

PyObject* ctx_seal(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView pt, aad;
    if (!bind_positional("HPKEContext.seal()", nargs, 2) || !convert_buffer(args[0], "plaintext", &pt) ||
        !convert_buffer(args[1], "aad", &aad)) {
        return nullptr;
    }
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(pt.size() + kTagSize, &out));
    if (!result) return nullptr;
    return with_context(self, [&](Context& ctx) noexcept -> PyObject* {
        const Status st =
            maybe_without_gil(pt.size() + aad.size(), [&]() noexcept { return ctx.seal(aad.span(), pt.span(), out); });
        if (!st.ok()) return fail(st.error());
        return result.release();
    });
}

PyObject* ctx_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView ct, aad;
    if (!bind_positional("HPKEContext.open()", nargs, 2) || !convert_buffer(args[0], "ciphertext", &ct) ||
        !convert_buffer(args[1], "aad", &aad)) {
        return nullptr;
    }
    const std::size_t n = ct.size() < kTagSize ? 0 : ct.size() - kTagSize;
    std::span<std::uint8_t> out;
    PyRef result(new_bytes(n, &out));
    if (!result) return nullptr;
    // The ciphertext is read twice (tag, then decrypt).
    SecretBytes copy;
    const std::span<const std::uint8_t> input = read_once(args[0], ct, &copy);
    return with_context(self, [&](Context& ctx) noexcept -> PyObject* {
        const Status st =
            maybe_without_gil(input.size() + aad.size(), [&]() noexcept { return ctx.open(aad.span(), input, out); });
        if (!st.ok()) return fail(st.error());
        return result.release();
    });
}

PyObject* ctx_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView context;
    std::size_t length = 0;
    if (!bind_positional("HPKEContext.export()", nargs, 2) || !convert_buffer(args[0], "exporter_context", &context) ||
        !convert_length(args[1], "length", 0xFFFF, &length)) {
        return nullptr;
    }
    SecretBytes out(length);
    return with_context(self, [&](Context& ctx) noexcept -> PyObject* {
        const Status st = ctx.export_secret(context.span(), out.span());
        if (!st.ok()) return fail(st.error());
        return bytes_from(out.span());
    });
}

// Test hook: sets the sequence number to hi * 2^64 + lo.
PyObject* ctx_set_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    std::uint32_t hi = 0;
    unsigned long long lo = 0;
    if (!bind_positional("HPKEContext.set_sequence_for_testing()", nargs, 2) || !convert_u32(args[0], "hi", &hi))
        return nullptr;
    lo = PyLong_AsUnsignedLongLong(args[1]);
    if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    return with_context(self, [&](Context& ctx) noexcept -> PyObject* {
        ctx.set_sequence_for_testing(hi, lo);
        Py_RETURN_NONE;
    });
}

void ctx_dealloc(PyObject* self) noexcept {
    auto* obj = reinterpret_cast<ContextObject*>(self);
    delete obj->ctx;  // members wipe themselves
    obj->lock.~SerialLock();
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyMethodDef g_ctx_methods[] = {
    {"seal", KORVIX_FASTCALL(ctx_seal), METH_FASTCALL, "seal(plaintext, aad): ContextS.Seal (use korvix.hpke)."},
    {"open", KORVIX_FASTCALL(ctx_open), METH_FASTCALL, "open(ciphertext, aad): ContextR.Open (use korvix.hpke)."},
    {"export", KORVIX_FASTCALL(ctx_export), METH_FASTCALL,
     "export(exporter_context, length): Context.Export (use korvix.hpke)."},
    {"set_sequence_for_testing", KORVIX_FASTCALL(ctx_set_sequence), METH_FASTCALL,
     "Tests only: set the sequence number to hi * 2**64 + lo."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_ctx_slots[] = {
    {Py_tp_doc, const_cast<char*>("An HPKE encryption context (RFC 9180 section 5.2); made by korvix.hpke.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ctx_dealloc)},
    {Py_tp_methods, g_ctx_methods},
    {0, nullptr},
};

PyType_Spec g_ctx_spec = {"korvix.hpke.HPKEContext", static_cast<int>(sizeof(ContextObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          g_ctx_slots};

int add_types(PyObject* module) noexcept {
    PyRef type(PyType_FromSpec(&g_ctx_spec));
    return !type || PyModule_AddObjectRef(module, "HPKEContext", type.get()) < 0 ? -1 : 0;
}

PyMethodDef g_methods[] = {
    {"hpke_generate_key_pair", KORVIX_FASTCALL(generate_fn), METH_FASTCALL,
     "Not for direct use: korvix.hpke wraps it."},
    {"hpke_derive_key_pair", KORVIX_FASTCALL(derive_fn), METH_FASTCALL, "Not for direct use: korvix.hpke wraps it."},
    {"hpke_encrypt", KORVIX_FASTCALL(encrypt_fn), METH_FASTCALL, "Not for direct use: korvix.hpke wraps it."},
    {"hpke_decrypt", KORVIX_FASTCALL(decrypt_fn), METH_FASTCALL, "Not for direct use: korvix.hpke wraps it."},
    {"hpke_setup_sender", KORVIX_FASTCALL(setup_sender_fn), METH_FASTCALL, "Not for direct use: korvix.hpke wraps it."},
    {"hpke_setup_recipient", KORVIX_FASTCALL(setup_recipient_fn), METH_FASTCALL,
     "Not for direct use: korvix.hpke wraps it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_hpke = {g_methods, add_types};

}  // namespace korvix::py
