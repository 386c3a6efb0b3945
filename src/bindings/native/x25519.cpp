// x25519, x25519_public_key and x25519_generate_private_key.
#include <cstring>

#include "base/bytes.hpp"
#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "rng.hpp"
#include "x25519/x25519.hpp"

namespace korvix::py {

namespace {

// A 32-byte key argument; any other length is InvalidParameterError. The key
// is copied (into `out`, which wipes itself) so that the engine reads a
// buffer no other thread can change.
bool convert_key(PyObject* obj, const char* param, const char* wrong_length, SecretArray<32>* out) noexcept {
    BufferView view;
    if (!convert_buffer(obj, param, &view)) return false;
    if (view.size() != x25519::kX25519KeySize) {
        raise_with(invalid_parameter_error_type, wrong_length);
        return false;
    }
    copy_bytes(out->span(), view.span());
    return true;
}

PyObject* x25519_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"private_key", "peer_public_key"};
    static const Signature kSig{"x25519()", kNames, 2, 2};
    PyObject* a[2];
    SecretArray<32> private_key, peer, shared;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) ||
        !convert_key(a[0], "private_key", "an X25519 private key is 32 bytes", &private_key) ||
        !convert_key(a[1], "peer_public_key", "an X25519 public key is 32 bytes", &peer)) {
        return nullptr;
    }
    // About 0.1 ms of work: too short to be worth releasing the lock.
    const Status st = x25519::dh(private_key.span(), peer.span(), shared.span());
    if (!st.ok()) return fail(st.error());
    return bytes_from(shared.span());
}

PyObject* x25519_public_key_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"private_key"};
    static const Signature kSig{"x25519_public_key()", kNames, 1, 1};
    PyObject* a[1];
    SecretArray<32> private_key;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) ||
        !convert_key(a[0], "private_key", "an X25519 private key is 32 bytes", &private_key)) {
        return nullptr;
    }
    std::uint8_t public_key[x25519::kX25519KeySize];
    x25519::scalarmult_base(private_key.span(), std::span<std::uint8_t, 32>(public_key));
    return bytes_from(public_key);
}

PyObject* x25519_generate_private_key_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) noexcept {
    static const Signature kSig{"x25519_generate_private_key()", nullptr, 0, 0};
    if (!bind_arguments(kSig, args, nargsf, kwnames, nullptr)) return nullptr;
    SecretArray<32> private_key;
    const Status st = os_random(private_key.span());
    if (!st.ok()) return fail(st.error());
    return bytes_from(private_key.span());
}

PyMethodDef g_methods[] = {
    {"x25519", KORVIX_FASTCALL(x25519_fn), METH_FASTCALL | METH_KEYWORDS,
     "x25519(private_key, peer_public_key)\n--\n\n"
     "X25519 (RFC 7748): the 32-byte shared secret of a private key and a peer's public key.\n"
     "The public key's top bit is ignored; an all-zero result (a low-order public key)\n"
     "raises korvix.InvalidParameterError."},
    {"x25519_public_key", KORVIX_FASTCALL(x25519_public_key_fn), METH_FASTCALL | METH_KEYWORDS,
     "x25519_public_key(private_key)\n--\n\nThe 32-byte X25519 public key of a 32-byte private key."},
    {"x25519_generate_private_key", KORVIX_FASTCALL(x25519_generate_private_key_fn), METH_FASTCALL | METH_KEYWORDS,
     "x25519_generate_private_key()\n--\n\n32 bytes from the operating system's generator, a new X25519 "
     "private key."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_x25519 = {g_methods, nullptr};

}  // namespace korvix::py
