// generate_keypair, encapsulate, decapsulate and the deterministic variants.
#include <array>
#include <cstring>

#include "base/bytes.hpp"
#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/topics.hpp"
#include "bindings/core/types.hpp"
#include "mlkem/kem.hpp"

namespace korvix::py {

namespace {

// Exposes ML-KEM key generation, encapsulation and decapsulation to Python, with two variants that
// take their random input from the caller. Each function binds and converts its arguments with the
// interpreter lock held, runs the engine inside without_gil, then goes back to building Python
// objects or raising. Nothing is carried from one call to the next: buffers, views and secrets
// live in locals. The table g_methods lists the functions, and g_topic_kem hands it to the
// module's execution step.
PyObject* generate_keypair(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"level"};
    // The two numbers are the parameter count and how many are required. Here 1 and 0 let a bare
    // generate_keypair() bind; the deterministic variant uses 3 and 2, so only its level may be
    // left out.
    static const Signature kSig{"generate_keypair()", kNames, 1, 0};
    PyObject* a[1];
    SecurityLevel level{};
    // The chain stops at the first failing step, so `a` is read only after binding has filled it.
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_level(a[0], "level", &level)) {
        return nullptr;
    }
    // The lambda may touch C++ data only, because other Python threads can run meanwhile. Raising
    // or building objects has to wait until without_gil returns.
    Result<KeyPairBytes> keys = without_gil([&]() noexcept { return keygen(level); });
    if (!keys.ok()) return fail(keys.error());
    // take() moves the key material out, so it must come after the ok() test and `keys` must not
    // be read again.
    return keypair_new(keys.take(), level);
}

// There is no Result to test in this variant: keygen_internal returns the keys by value, so once
// the arguments convert, the two length checks are the only rejections before the engine runs.
PyObject* generate_keypair_deterministic(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"d", "z", "level"};
    static const Signature kSig{"generate_keypair_deterministic()", kNames, 3, 2};
    PyObject* a[3];
    Bytes d, z;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "d", &d) ||
        !convert_bytes(a[1], "z", &z) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    // The length must be exact before the copies and the fixed 32-byte spans below. A 31-byte or
    // 33-byte seed raises ValueError here, before any key work.
    if (d.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "El seed 'd' debe tener exactamente 32 bytes");
        return nullptr;
    }
    if (z.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "El seed 'z' debe tener exactamente 32 bytes");
        return nullptr;
    }
    std::array<std::uint8_t, 32> d_copy, z_copy;  // caller-supplied; not wiped
    // The engine reads these local copies, not the caller's buffers, while the lock is released.
    copy_bytes(d_copy, d);
    copy_bytes(z_copy, z);
    KeyPairBytes keys = without_gil([&]() noexcept {
        return keygen_internal(std::span<const std::uint8_t, 32>(d_copy), std::span<const std::uint8_t, 32>(z_copy),
                               level);
    });
    return keypair_new(std::move(keys), level);
}

// Returns (capsule, shared_secret). The key's length is left to encaps, which reports a mismatch
// with the level through its Status.
PyObject* encapsulate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"public_key", "level"};
    static const Signature kSig{"encapsulate()", kNames, 2, 1};
    PyObject* a[2];
    Bytes public_key;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "public_key", &public_key) ||
        !convert_level(a[1], "level", &level)) {
        return nullptr;
    }
    std::span<std::uint8_t> capsule_view;
    // Allocated while the lock is held, at the size the level fixes (1088 bytes for ML_KEM_768).
    // encaps then writes into the object through capsule_view, which saves a copy. The view is
    // valid only as long as `capsule` lives.
    PyRef capsule(new_bytes(capsule_size(level), &capsule_view));
    if (!capsule) return nullptr;
    SecretArray<32> shared_secret;
    Status st = without_gil([&]() noexcept { return encaps(public_key, level, shared_secret.span(), capsule_view); });
    // On an engine error the PyRef drops the capsule object, so a partly written one is not
    // returned.
    if (!st.ok()) return fail(st.error());
    PyRef ss(bytes_from(shared_secret.span()));
    if (!ss) return nullptr;
    return tuple_of(capsule.get(), ss.get());
}

// Takes the same path as encapsulate with `m` as the message, and adds the copy of `m` that was
// used as a third tuple item.
PyObject* encapsulate_deterministic(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"public_key", "m", "level"};
    static const Signature kSig{"encapsulate_deterministic()", kNames, 3, 2};
    PyObject* a[3];
    Bytes public_key, m;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "public_key", &public_key) ||
        !convert_bytes(a[1], "m", &m) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    // The fixed-extent span over m_copy needs exactly 32 bytes, so other lengths stop here.
    if (m.size() != 32) {
        PyErr_SetString(PyExc_ValueError, "El mensaje 'm' debe tener exactamente 32 bytes");
        return nullptr;
    }
    std::array<std::uint8_t, 32> m_copy;
    copy_bytes(m_copy, m);
    std::span<std::uint8_t> capsule_view;
    PyRef capsule(new_bytes(capsule_size(level), &capsule_view));
    if (!capsule) return nullptr;
    SecretArray<32> shared_secret;
    Status st = without_gil([&]() noexcept {
        return encaps_deterministic(public_key, std::span<const std::uint8_t, 32>(m_copy), level, shared_secret.span(),
                                    capsule_view);
    });
    if (!st.ok()) return fail(st.error());
    PyRef ss(bytes_from(shared_secret.span()));
    // Built only if `ss` exists, so no further object is created with an exception pending. A
    // failed `ss` leaves m_out null as well, and the one test below covers both.
    PyRef m_out(ss ? bytes_from(m_copy) : nullptr);
    if (!m_out) return nullptr;
    return tuple_of(capsule.get(), ss.get(), m_out.get());
}

// A returned secret does not prove that the capsule matched the key: implicit rejection gives a
// different 32-byte value, and the mismatch shows only when that value is used.
PyObject* decapsulate(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"capsule", "secret_key", "level"};
    static const Signature kSig{"decapsulate()", kNames, 3, 2};
    PyObject* a[3];
    Bytes capsule, secret_key;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "capsule", &capsule) ||
        !convert_bytes(a[1], "secret_key", &secret_key) || !convert_level(a[2], "level", &level)) {
        return nullptr;
    }
    SecretArray<32> shared_secret;
    // Both inputs are views into the caller's arguments, which the caller keeps alive for the
    // whole call.
    Status st = without_gil([&]() noexcept { return decaps(capsule, secret_key, level, shared_secret.span()); });
    if (!st.ok()) return fail(st.error());
    return bytes_from(shared_secret.span());
}

// KORVIX_FASTCALL adapts functions whose parameters differ from a plain PyCFunction; the flags
// must match that calling form. CPython takes the text before "--" in each docstring as the
// signature. The null entry ends the table.
PyMethodDef g_methods[] = {
    {"generate_keypair", KORVIX_FASTCALL(generate_keypair), METH_FASTCALL | METH_KEYWORDS,
     "generate_keypair(level=...)\n--\n\n"
     "Genera un par de claves ML-KEM para el nivel de seguridad dado.\n\n"
     "Args:\n    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    KeyPair con la clave publica, la clave secreta y el nivel.\n\n"
     "Raises:\n    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {"generate_keypair_deterministic", KORVIX_FASTCALL(generate_keypair_deterministic), METH_FASTCALL | METH_KEYWORDS,
     "generate_keypair_deterministic(d, z, level=...)\n--\n\n"
     "Genera un par de claves ML-KEM usando seeds especificos.\n\n"
     "Funcion determinista, pensada solo para validacion con vectores de prueba conocidos; "
     "no usar en produccion.\n\n"
     "Args:\n    d: seed de 32 bytes para la generacion de claves de K-PKE.\n"
     "    z: seed de 32 bytes para el valor de rechazo implicito de la clave secreta.\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    KeyPair.\n\n"
     "Raises:\n    ValueError: si d o z no tienen exactamente 32 bytes.\n"},
    {"encapsulate", KORVIX_FASTCALL(encapsulate), METH_FASTCALL | METH_KEYWORDS,
     "encapsulate(public_key, level=...)\n--\n\n"
     "Encapsula un shared secret usando la clave publica del receptor.\n\n"
     "Args:\n    public_key: clave publica ML-KEM (bytes).\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    Tupla (capsule, shared_secret) de bytes; shared_secret tiene 32 bytes.\n\n"
     "Raises:\n    InvalidParameterError: si la clave publica tiene tamano incorrecto.\n"
     "    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {"encapsulate_deterministic", KORVIX_FASTCALL(encapsulate_deterministic), METH_FASTCALL | METH_KEYWORDS,
     "encapsulate_deterministic(public_key, m, level=...)\n--\n\n"
     "Encapsula un shared secret usando un mensaje especifico.\n\n"
     "Funcion determinista, pensada solo para validacion con vectores de prueba conocidos; "
     "no usar en produccion.\n\n"
     "Args:\n    public_key: clave publica ML-KEM (bytes).\n"
     "    m: mensaje de 32 bytes a encapsular.\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    Tupla (capsule, shared_secret, m) de bytes.\n\n"
     "Raises:\n    ValueError: si m no tiene exactamente 32 bytes.\n"
     "    InvalidParameterError: si la clave publica tiene tamano incorrecto.\n"},
    {"decapsulate", KORVIX_FASTCALL(decapsulate), METH_FASTCALL | METH_KEYWORDS,
     "decapsulate(capsule, secret_key, level=...)\n--\n\n"
     "Desencapsula el shared secret usando la clave secreta.\n\n"
     "Nunca falla por una capsula invalida del tamano correcto: por el rechazo implicito de "
     "FIPS 203 devuelve entonces un valor pseudoaleatorio de 32 bytes.\n\n"
     "Args:\n    capsule: capsula ML-KEM (bytes).\n    secret_key: clave secreta ML-KEM (bytes).\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    shared_secret de 32 bytes.\n\n"
     "Raises:\n    InvalidParameterError: si la clave secreta o la capsula tienen tamano "
     "incorrecto.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace because module.cpp refers to it. The null second member
// means there are no objects to add besides the functions.
const Topic g_topic_kem = {g_methods, nullptr};

}  // namespace korvix::py
