// The Transit Package written into, and read into, a caller's buffer (the
// one-shot encrypt_hybrid/decrypt_hybrid of the core, without a fresh result
// object: a buffer the caller reuses has its pages in place already).
//   transit_encrypt_into(recipient_public_key, plaintext, buf, level) -> bytes written
//   transit_decrypt_into(encrypted_package, secret_key, buf, level) -> bytes written
// `level` is the SecurityLevel's value (512, 768 or 1024); korvix checks it.
#include "transit/transit.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"

namespace korvix::py {

namespace {

// A caller's buffer is already in place: large outputs may bypass the caches.
constexpr aead::GcmOutput kInto = aead::GcmOutput::Streamed;

// The two inputs in the order of the signature: (public key, plaintext) or
// (package, secret key).
struct TransitCall {
    PyObject* first_obj = nullptr;
    BufferView first, second;
    WritableBuffer buf;
    SecurityLevel level{};
};

bool parse_transit(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                   TransitCall* call) noexcept {
    PyObject* a[4];
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_buffer(a[0], sig.names[0], &call->first) ||
        !convert_buffer(a[1], sig.names[1], &call->second) || !convert_writable_buffer(a[2], "buf", &call->buf) ||
        !convert_level_value(a[3], "level", &call->level)) {
        return false;
    }
    call->first_obj = a[0];
    // The engine writes `buf` while it reads the rest: no byte may be shared.
    const std::span<const std::uint8_t> out = call->buf.span();
    if (!disjoint(call->first.span(), out) || !disjoint(call->second.span(), out)) {
        PyRef type(invalid_parameter_error_type());
        if (type) PyErr_Format(type.get(), "buf must not overlap %s or %s", sig.names[0], sig.names[1]);
        return false;
    }
    return true;
}

const char* const kEncryptNames[] = {"recipient_public_key", "plaintext", "buf", "level"};
const char* const kDecryptNames[] = {"encrypted_package", "secret_key", "buf", "level"};

PyObject* transit_encrypt_into(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"transit_encrypt_into()", kEncryptNames, 4, 4};
    TransitCall c;
    if (!parse_transit(kSig, args, nargsf, kwnames, &c)) return nullptr;
    const Result<std::size_t> size = transit::encrypt_size(c.first.size(), c.level, c.second.size());
    if (!size.ok()) return fail(size.error());
    if (!check_output_size(c.buf, "buf", size.value())) return nullptr;
    // The plaintext is read once (to be encrypted), so a mutable one needs no copy.
    const Status st = without_gil(
        [&]() noexcept { return transit::encrypt(c.first.span(), c.second.span(), c.level, c.buf.span(), kInto); });
    if (!st.ok()) return fail(st.error());
    return PyLong_FromSize_t(size.value());
}

PyObject* transit_decrypt_into(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"transit_decrypt_into()", kDecryptNames, 4, 4};
    TransitCall c;
    if (!parse_transit(kSig, args, nargsf, kwnames, &c)) return nullptr;
    const Result<std::size_t> n = transit::decrypt_size(c.first.size(), c.second.size(), c.level);
    if (!n.ok()) return fail(n.error());
    if (!check_output_size(c.buf, "buf", n.value())) return nullptr;
    // A package in mutable memory (bytearray, mmap ...) is opened from copies.
    const bool stable = PyBytes_CheckExact(c.first_obj);
    const Status st = without_gil([&]() noexcept {
        return stable ? transit::decrypt(c.first.span(), c.second.span(), c.level, c.buf.span(), kInto)
                      : transit::decrypt_copying(c.first.span(), c.second.span(), c.level, c.buf.span(), kInto);
    });
    if (!st.ok()) return fail(st.error());
    return PyLong_FromSize_t(n.value());
}

PyMethodDef g_methods[] = {
    {"transit_encrypt_into", KORVIX_FASTCALL(transit_encrypt_into), METH_FASTCALL | METH_KEYWORDS,
     "transit_encrypt_into(recipient_public_key, plaintext, buf, level)\n--\n\n"
     "The Transit Package of plaintext for an ML-KEM public key, written into buf (exactly the\n"
     "package size); returns that size. level is 512, 768 or 1024."},
    {"transit_decrypt_into", KORVIX_FASTCALL(transit_decrypt_into), METH_FASTCALL | METH_KEYWORDS,
     "transit_decrypt_into(encrypted_package, secret_key, buf, level)\n--\n\n"
     "The plaintext of a Transit Package, written into buf (exactly the plaintext size); returns\n"
     "that size. On any failure buf holds only zeros."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_transit = {g_methods, nullptr};

}  // namespace korvix::py
