// encrypt_hybrid / decrypt_hybrid: the one-shot Transit Package (transit/transit.hpp).
#include "transit/transit.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/topics.hpp"
#include "bindings/core/types.hpp"

namespace korvix::py {

namespace {

// Control runs in four steps: bind and convert the arguments, ask the engine for the package size,
// allocate the bytes object, then seal into it. Each failing step returns null with a Python
// exception set, and the steps after it do not run.
PyObject* encrypt_hybrid_py(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"recipient_public_key", "plaintext", "level"};
    // Three parameters of which the first two are required; an omitted level leaves a[2] null,
    // which convert_level turns into the default.
    static const Signature kSig{"encrypt_hybrid()", kNames, 3, 2};
    PyObject* a[3];
    Bytes public_key, plaintext;
    SecurityLevel level{};
    // The || chain stops at the first failure, so a[] is read only once binding has succeeded, and
    // a bad key is reported before a bad plaintext or level.
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "recipient_public_key", &public_key) ||
        !convert_bytes(a[1], "plaintext", &plaintext) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    // The package size is known up front: the engine seals straight into the
    // result object, so the payload is copied once (plaintext -> ciphertext).
    // A wrong key size is refused before that allocation, so it is reported
    // even when memory for the package cannot be had.
    Result<std::size_t> size = transit::encrypt_size(public_key.size(), level, plaintext.size());
    if (!size.ok()) return fail(size.error());
    std::span<std::uint8_t> out;
    PyRef package(new_bytes(size.value(), &out));
    if (!package) return nullptr;
    // The lambda works on C++ data only, since no Python API may be called without the GIL. It
    // hands back a Status, and fail() raises from it once the GIL is held again.
    Status st = without_gil([&]() noexcept { return transit::encrypt(public_key, plaintext, level, out); });
    if (!st.ok()) return fail(st.error());
    return package.release();
}

// Mirrors encrypt_hybrid_py, except that the size query needs the secret key's length as well as
// the package's.
PyObject* decrypt_hybrid_py(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"encrypted_package", "secret_key", "level"};
    static const Signature kSig{"decrypt_hybrid()", kNames, 3, 2};
    PyObject* a[3];
    Bytes package, secret_key;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "encrypted_package", &package) ||
        !convert_bytes(a[1], "secret_key", &secret_key) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    // Size refusals come before the plaintext is allocated.
    Result<std::size_t> n = transit::decrypt_size(package.size(), secret_key.size(), level);
    if (!n.ok()) return fail(n.error());
    std::span<std::uint8_t> out;
    PyRef plaintext(new_bytes(n.value(), &out));
    if (!plaintext) return nullptr;
    Status st = without_gil([&]() noexcept { return transit::decrypt(package, secret_key, level, out); });
    // On a failed decryption the caller gets only the exception: plaintext still owns the result
    // object and drops it on return, so whatever was written to out is not handed to Python.
    if (!st.ok()) return fail(st.error());
    return plaintext.release();
}

// In each docstring the first line, closed by "--" and a blank line, is what CPython turns into
// __text_signature__; changing that layout makes the signature show up as ordinary help text.
PyMethodDef g_methods[] = {
    {"encrypt_hybrid", KORVIX_FASTCALL(encrypt_hybrid_py), METH_FASTCALL | METH_KEYWORDS,
     "encrypt_hybrid(recipient_public_key, plaintext, level=...)\n--\n\n"
     "Cifra un payload usando el esquema hibrido ML-KEM + AES-256-GCM.\n\n"
     "Formato del Transit Package:\n"
     "    [ML-KEM Capsule | AES Nonce (12B) | Auth Tag (16B) | Ciphertext]\n\n"
     "Args:\n    recipient_public_key: clave publica ML-KEM del receptor (bytes).\n"
     "    plaintext: datos a cifrar (bytes).\n    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    El Transit Package como bytes.\n\n"
     "Raises:\n    InvalidParameterError: si la clave publica tiene tamano incorrecto.\n"
     "    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {"decrypt_hybrid", KORVIX_FASTCALL(decrypt_hybrid_py), METH_FASTCALL | METH_KEYWORDS,
     "decrypt_hybrid(encrypted_package, secret_key, level=...)\n--\n\n"
     "Descifra un Transit Package usando la clave secreta propia.\n\n"
     "Args:\n    encrypted_package: Transit Package (bytes).\n"
     "    secret_key: clave secreta ML-KEM (bytes).\n    level: SecurityLevel (por defecto "
     "ML_KEM_768).\n\n"
     "Returns:\n    El plaintext como bytes.\n\n"
     "Raises:\n    DecryptionError: si el tag no es valido (payload alterado).\n"
     "    InvalidParameterError: si el paquete o la clave tienen tamano incorrecto.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Functions only, so the second field is null. The extern declaration in topics.hpp gives this
// const external linkage; without that include it would be local to this source.
const Topic g_topic_transit = {g_methods, nullptr};

}  // namespace korvix::py
