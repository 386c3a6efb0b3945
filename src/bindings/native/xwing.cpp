// The X-Wing KEM for korvix.xwing (positional-only entry points, not for direct use):
//   xwing_generate_keypair() -> (secret_key, public_key)
//   xwing_public_key(secret_key) -> public_key
//   xwing_encapsulate(public_key, eseed | None) -> (ciphertext, shared_secret)
//   xwing_decapsulate(ciphertext, secret_key) -> shared_secret
#include <cstring>

#include "base/bytes.hpp"
#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "xwing/xwing.hpp"

namespace korvix::py {

namespace {

using xwing::kCiphertextSize;
using xwing::kPublicKeySize;
using xwing::kSecretKeySize;
using xwing::kSharedSecretSize;

// A 32-byte secret key, copied into `out` (wiped when it goes).
bool convert_secret_key(PyObject* obj, SecretArray<kSecretKeySize>* out) noexcept {
    BufferView view;
    if (!convert_buffer(obj, "secret_key", &view)) return false;
    if (view.size() != kSecretKeySize) {
        raise_with(invalid_parameter_error_type, "an X-Wing secret key is 32 bytes");
        return false;
    }
    copy_bytes(out->span(), view.span());
    return true;
}

PyObject* pair(PyObject* a, PyObject* b) noexcept {
    PyRef first(a), second(b);
    if (!first || !second) return nullptr;
    return tuple_of(first.get(), second.get());
}

PyObject* generate_fn(PyObject*, PyObject* const*, Py_ssize_t nargs) noexcept {
    if (!bind_positional("xwing_generate_keypair()", nargs, 0)) return nullptr;
    SecretArray<kSecretKeySize> sk;
    std::uint8_t pk[kPublicKeySize];
    const Status st = xwing::generate(sk.span(), pk);
    if (!st.ok()) return fail(st.error());
    return pair(bytes_from(sk.span()), bytes_from(pk));
}

PyObject* public_key_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    SecretArray<kSecretKeySize> sk;
    if (!bind_positional("xwing_public_key()", nargs, 1) || !convert_secret_key(args[0], &sk)) return nullptr;
    std::uint8_t pk[kPublicKeySize];
    xwing::public_key_from_seed(sk.span(), pk);
    return bytes_from(pk);
}

PyObject* encapsulate_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView pk, eseed;
    if (!bind_positional("xwing_encapsulate()", nargs, 2) || !convert_buffer(args[0], "public_key", &pk) ||
        !optional_buffer(args[1], "eseed", true, &eseed)) {
        return nullptr;
    }
    if (args[1] != Py_None && eseed.size() != xwing::kEseedSize) {
        raise_with(invalid_parameter_error_type, "an X-Wing eseed is 64 bytes");
        return nullptr;
    }
    std::uint8_t ct[kCiphertextSize];
    SecretArray<kSharedSecretSize> ss;
    const Status st = xwing::encapsulate(pk.span(), eseed.span(), ct, ss.span());
    if (!st.ok()) return fail(st.error());
    return pair(bytes_from(ct), bytes_from(ss.span()));
}

PyObject* decapsulate_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    BufferView ct;
    SecretArray<kSecretKeySize> sk;
    if (!bind_positional("xwing_decapsulate()", nargs, 2) || !convert_buffer(args[0], "ciphertext", &ct) ||
        !convert_secret_key(args[1], &sk)) {
        return nullptr;
    }
    if (ct.size() != kCiphertextSize) {
        raise_with(invalid_parameter_error_type, "an X-Wing ciphertext is 1120 bytes");
        return nullptr;
    }
    // The capsule is read once per use but in two places: copy it so that a
    // bytearray changed by another thread cannot split the two reads.
    std::uint8_t capsule[kCiphertextSize];
    copy_bytes(capsule, ct.span());
    SecretArray<kSharedSecretSize> ss;
    const Status st = xwing::decapsulate(capsule, sk.span(), ss.span());
    if (!st.ok()) return fail(st.error());
    return bytes_from(ss.span());
}

PyMethodDef g_methods[] = {
    {"xwing_generate_keypair", KORVIX_FASTCALL(generate_fn), METH_FASTCALL,
     "Not for direct use: X-Wing GenerateKeyPair (use korvix.xwing)."},
    {"xwing_public_key", KORVIX_FASTCALL(public_key_fn), METH_FASTCALL,
     "Not for direct use: the X-Wing public key of a 32-byte secret key (use korvix.xwing)."},
    {"xwing_encapsulate", KORVIX_FASTCALL(encapsulate_fn), METH_FASTCALL,
     "Not for direct use: X-Wing Encapsulate / EncapsulateDerand (use korvix.xwing)."},
    {"xwing_decapsulate", KORVIX_FASTCALL(decapsulate_fn), METH_FASTCALL,
     "Not for direct use: X-Wing Decapsulate (use korvix.xwing)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_xwing = {g_methods, nullptr};

}  // namespace korvix::py
