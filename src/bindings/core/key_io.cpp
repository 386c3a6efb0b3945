// Public-key text forms, secret-key export and load, and the KeyPair methods
// that write them. The text work runs with the interpreter lock held; key
// derivation and AES-GCM run without it.
#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/core/key_methods.hpp"
#include "bindings/core/topics.hpp"
#include "bindings/core/types.hpp"
#include "key_text.hpp"
#include "key_wrap.hpp"
#include "rng.hpp"

namespace korvix::py {

namespace {

// Turns ML-KEM public keys into text and back, and seals or opens secret keys under a password.
// The module functions convert their arguments, call a codec or unwrap routine, and turn the
// outcome into a string, bytes, a (key, level) tuple or an exception. KeyPair's methods read the
// key object under a shared borrow. Both secret-key exports go through export_blob and both
// secret-key loaders through unwrap_to_python, so the PEM forms only add or remove armour around
// the same blob. Module functions leave through g_topic_key_io, KeyPair's methods through
// keypair_methods.
PyObject* level_tuple(PyObject* key_bytes, SecurityLevel level) noexcept {
    // Takes over the caller's reference at once, so each return below releases it. A null from a
    // failed bytes_from passes straight through, which lets callers nest that call in the argument
    // list.
    PyRef key(key_bytes);
    if (!key) return nullptr;
    PyRef member(security_level_member(level));
    if (!member) return nullptr;
    // get() lends the pointers; both PyRefs still drop their own references on return.
    return tuple_of(key.get(), member.get());
}

// ------------------------------------------------------------- module functions

PyObject* serialize_public_key(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"public_key"};
    // No level is asked for and the text does not record one, so whoever reads it back has to know
    // the level. A 1184-byte ML_KEM_768 key has 394 full groups of three plus 2 bytes, giving 1576
    // + 3 = 1579 characters without padding.
    static const Signature kSig{"serialize_public_key()", kNames, 1, 1};
    PyObject* a[1];
    Bytes public_key;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "public_key", &public_key)) {
        return nullptr;
    }
    return str_from(encode_public_key_b64(public_key));
}

// The level decides which decoded size is accepted. Since it may be omitted, a key of a level
// other than the default must be loaded with that level named.
PyObject* deserialize_public_key(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"b64", "level"};
    static const Signature kSig{"deserialize_public_key()", kNames, 2, 1};
    PyObject* a[2];
    // A view that owns no characters: it depends on the Python string staying alive and must not
    // be kept beyond the call.
    std::string_view text;
    SecurityLevel level{};
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_text(a[0], "b64", &text) ||
        !convert_level(a[1], "level", &level)) {
        return nullptr;
    }
    Result<std::vector<std::uint8_t>> key = decode_public_key_b64(text, level);
    // value() may be read only past this test; a bad alphabet and a wrong size both leave through
    // here.
    if (!key.ok()) return fail(key.error());
    return bytes_from(key.value());
}

// The _py suffix keeps this wrapper from hiding the library's load_public_key_pem, which it calls
// below. Python sees the name without the suffix, from the method table.
PyObject* load_public_key_pem_py(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"pem", "level"};
    static const Signature kSig{"load_public_key_pem()", kNames, 2, 1};
    PyObject* a[2];
    std::string_view text;
    SecurityLevel level{};
    // Text is converted before level, so if both are wrong the caller hears about `pem` first.
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_text(a[0], "pem", &text) ||
        !convert_level(a[1], "level", &level)) {
        return nullptr;
    }
    Result<std::vector<std::uint8_t>> key = load_public_key_pem(text, level);
    if (!key.ok()) return fail(key.error());
    return bytes_from(key.value());
}

// Takes no level because the document names its own, and returns it beside the key so the caller
// can pass it on.
PyObject* load_public_key_json(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"json"};
    static const Signature kSig{"load_public_key_json()", kNames, 1, 1};
    PyObject* a[1];
    std::string_view text;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_text(a[0], "json", &text)) {
        return nullptr;
    }
    Result<PublicKeyAndLevel> parsed = public_key_from_json(text);
    if (!parsed.ok()) return fail(parsed.error());
    // The key is copied into a bytes object while `parsed` still owns the source. A failed copy
    // reaches level_tuple as null and ends there.
    return level_tuple(bytes_from(parsed.value().public_key), parsed.value().level);
}

// Unwraps with the lock released and returns (secret key bytes, level).
PyObject* unwrap_to_python(Bytes blob, Bytes password) noexcept {
    // The lambda captures two views, so the storage behind both must outlive this call. Only C++
    // data is touched until the lock is held again.
    Result<UnwrappedKey> key = without_gil([&]() noexcept { return unwrap_secret_key(blob, password); });
    // Covers a wrong password as well as a malformed blob; no key bytes are turned into a Python
    // object in either case.
    if (!key.ok()) return fail(key.error());
    // The engine's buffer is wiped when `key` goes out of scope.
    return level_tuple(bytes_from(key.value().secret_key.span()), key.value().level);
}

// Both arguments are required and there is no level parameter: the blob carries the level, which
// comes back in the tuple.
PyObject* load_secret_key_raw(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"blob", "password"};
    static const Signature kSig{"load_secret_key_raw()", kNames, 2, 2};
    PyObject* a[2];
    Bytes blob, password;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "blob", &blob) ||
        !convert_bytes(a[1], "password", &password)) {
        return nullptr;
    }
    return unwrap_to_python(blob, password);
}

// Strips the armour to get the binary blob, then follows the same path as load_secret_key_raw.
PyObject* load_secret_key_pem(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"pem", "password"};
    static const Signature kSig{"load_secret_key_pem()", kNames, 2, 2};
    PyObject* a[2];
    std::string_view text;
    Bytes password;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_text(a[0], "pem", &text) ||
        !convert_bytes(a[1], "password", &password)) {
        return nullptr;
    }
    // The begin and end markers must be the ones keypair_export_secret_key_pem passes to
    // armor_encode. Changing one side alone would make exported text unreadable here.
    Result<std::vector<std::uint8_t>> blob =
        armor_decode(text, kEncryptedKeyPemBegin, kEncryptedKeyPemEnd, kEncryptedKeyPemBadBody);
    if (!blob.ok()) return fail(blob.error());
    // `blob` owns the decoded bytes and the callee gets only a view of them, so it has to stay in
    // scope until the call returns.
    return unwrap_to_python(blob.value(), password);
}

// ------------------------------------------------------------- KeyPair methods

PyObject* keypair_public_key_b64(PyObject* self, PyObject*) noexcept {
    // The string is built inside the lambda, while the shared claim is held, so the reference to
    // the key bytes does not escape it.
    return read_shared<KeyPairObject>(
        self, [](const KeyPairObject& kp) noexcept { return str_from(encode_public_key_b64(kp.keys.public_key)); });
}

// Only the key bytes go in, not the level, which is why load_public_key_pem has to be told it.
PyObject* keypair_public_key_pem(PyObject* self, PyObject*) noexcept {
    return read_shared<KeyPairObject>(
        self, [](const KeyPairObject& kp) noexcept { return str_from(public_key_pem(kp.keys.public_key)); });
}

PyObject* keypair_public_key_json(PyObject* self, PyObject*) noexcept {
    return read_shared<KeyPairObject>(self, [](const KeyPairObject& kp) noexcept {
        // The level is written into the document here, and load_public_key_json later reads it
        // from there.
        return str_from(public_key_to_json(kp.keys.public_key, kp.level));
    });
}

// Shared by both exports: claim, convert, then salt, nonce and wrap with the
// lock released. False with an exception set on failure.
bool export_blob(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                 std::vector<std::uint8_t>* blob) noexcept {
    // The cast needs no type test: CPython's method descriptor checks the receiver before it calls
    // the function.
    auto* kp = reinterpret_cast<KeyPairObject*>(self);
    // Held until the function returns, because the lambda below reads kp->keys while other Python
    // threads may run. The claim keeps an exclusive borrower from changing the keys in that time.
    SharedBorrow claim(kp->borrow);
    // The callers turn false into a bare null return, so an exception has to be pending on each
    // false path.
    if (!claim.ok()) return false;
    PyObject* a[1];
    Bytes password;
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_bytes(a[0], "password", &password)) {
        return false;
    }
    // The return type is spelled out because the branches return different types, an error and a
    // wrapped blob, and deduction would not accept that mix.
    Result<std::vector<std::uint8_t>> wrapped = without_gil([&]() noexcept -> Result<std::vector<std::uint8_t>> {
        std::uint8_t salt[16];
        std::uint8_t nonce[12];
        // Salt and nonce are drawn anew for each export, so exporting the same key twice under one
        // password gives different blobs. AES-GCM must not see a nonce twice under one key. If
        // either draw fails, nothing is wrapped.
        if (Status s = os_random(salt); !s.ok()) return s.error();
        if (Status s = os_random(nonce); !s.ok()) return s.error();
        // By the documented layout the blob adds 4 + 1 + 1 + 16 + 12 + 16 = 50 bytes to the key,
        // so a 2400-byte ML_KEM_768 secret key gives 2450 bytes. Salt and nonce travel inside it,
        // so a loader needs only the password.
        return wrap_secret_key(kp->keys.secret_key, kp->level, password, std::span<const std::uint8_t, 16>(salt),
                               std::span<const std::uint8_t, 12>(nonce));
    });
    // The exception is raised here and not in the lambda, since that needs the interpreter lock.
    // The caller's vector is left untouched on failure.
    if (!wrapped.ok()) {
        raise_engine_error(wrapped.error());
        return false;
    }
    *blob = wrapped.take();
    return true;
}

// Shared by both export signatures, so the two methods accept the same single keyword.
const char* const kPasswordName[] = {"password"};

// Returns the sealed blob as it is; load_secret_key_raw reads this form.
PyObject* keypair_export_secret_key_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                        PyObject* kwnames) noexcept {
    static const Signature kSig{"KeyPair.export_secret_key_raw()", kPasswordName, 1, 1};
    std::vector<std::uint8_t> blob;
    // `blob` has content only if this succeeds; otherwise null passes on the exception already
    // set.
    if (!export_blob(self, kSig, args, nargsf, kwnames, &blob)) return nullptr;
    return bytes_from(blob);
}

// Differs from the raw export only in the last step, which turns the same blob into armoured text.
PyObject* keypair_export_secret_key_pem(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                        PyObject* kwnames) noexcept {
    static const Signature kSig{"KeyPair.export_secret_key_pem()", kPasswordName, 1, 1};
    std::vector<std::uint8_t> blob;
    if (!export_blob(self, kSig, args, nargsf, kwnames, &blob)) return nullptr;
    return str_from(armor_encode(kEncryptedKeyPemBegin, kEncryptedKeyPemEnd, blob));
}

// The accessors use METH_NOARGS and have the plain two-argument form, so they go in without the
// cast macro. The exports take a password by position or keyword and need both the macro and the
// two flags.
PyMethodDef g_keypair_methods[] = {
    {"public_key_b64", keypair_public_key_b64, METH_NOARGS,
     "public_key_b64($self)\n--\n\n"
     "Serializa la clave publica a Base64 URL-safe sin padding.\n\n"
     "Returns:\n    str con la clave publica en Base64 URL-safe, sin '='.\n"},
    {"public_key_pem", keypair_public_key_pem, METH_NOARGS,
     "public_key_pem($self)\n--\n\n"
     "Exporta la clave publica en formato PEM-like ML-KEM.\n\n"
     "Returns:\n    str con el armour '-----BEGIN ML-KEM PUBLIC KEY-----'.\n"},
    {"public_key_json", keypair_public_key_json, METH_NOARGS,
     "public_key_json($self)\n--\n\n"
     "Exporta la clave publica en formato JSON.\n\n"
     "Returns:\n    str con el documento {\"algorithm\", \"level\", \"public_key\"}.\n"},
    {"export_secret_key_raw", KORVIX_FASTCALL(keypair_export_secret_key_raw), METH_FASTCALL | METH_KEYWORDS,
     "export_secret_key_raw($self, password)\n--\n\n"
     "Exporta la clave secreta cifrada como blob binario opaco.\n\n"
     "Formato: magic(\"KXPK\") | version(1) | level_id(1) | salt(16) | nonce(12) | "
     "ciphertext | tag(16). La clave secreta se sella con AES-256-GCM bajo una clave derivada "
     "de `password` con HKDF-SHA3-256. El GIL se libera durante HKDF y AES-GCM.\n\n"
     "Args:\n    password: contrasena (bytes).\n\n"
     "Returns:\n    El blob como bytes.\n\n"
     "Raises:\n    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {"export_secret_key_pem", KORVIX_FASTCALL(keypair_export_secret_key_pem), METH_FASTCALL | METH_KEYWORDS,
     "export_secret_key_pem($self, password)\n--\n\n"
     "Exporta la clave secreta cifrada en formato PEM-like ENCRYPTED.\n\n"
     "Args:\n    password: contrasena (bytes).\n\n"
     "Returns:\n    str con el armour '-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----'.\n\n"
     "Raises:\n    RngError: si el CSPRNG del sistema operativo no esta disponible.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table itself has internal linkage, so this accessor is how the code that builds the KeyPair
// class gets at it. The pointer refers to static storage: it stays valid for the life of the
// process and must not be freed.
PyMethodDef* keypair_methods() noexcept { return g_keypair_methods; }

namespace {

// Module-level functions only; KeyPair's methods are in the table above. The unnamed namespace
// keeps this g_methods apart from the tables of the same name in the other topics.
PyMethodDef g_methods[] = {
    {"serialize_public_key", KORVIX_FASTCALL(serialize_public_key), METH_FASTCALL | METH_KEYWORDS,
     "serialize_public_key(public_key)\n--\n\n"
     "Serializa una llave publica ML-KEM a Base64 URL-safe sin padding.\n\n"
     "Args:\n    public_key: bytes de la llave publica.\n\n"
     "Returns:\n    str con la llave publica en Base64 URL-safe sin padding.\n"},
    {"deserialize_public_key", KORVIX_FASTCALL(deserialize_public_key), METH_FASTCALL | METH_KEYWORDS,
     "deserialize_public_key(b64, level=...)\n--\n\n"
     "Deserializa una llave publica ML-KEM desde Base64 URL-safe.\n\n"
     "Args:\n    b64: texto Base64 URL-safe (se ignoran espacios alrededor y '=' finales).\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    La llave publica como bytes.\n\n"
     "Raises:\n    KorvixError: si el texto no es Base64 URL-safe valido.\n"
     "    InvalidParameterError: si el tamano no corresponde al nivel.\n"},
    {"load_public_key_pem", KORVIX_FASTCALL(load_public_key_pem_py), METH_FASTCALL | METH_KEYWORDS,
     "load_public_key_pem(pem, level=...)\n--\n\n"
     "Carga una llave publica desde formato PEM-like ML-KEM.\n\n"
     "Args:\n    pem: texto con el armour '-----BEGIN ML-KEM PUBLIC KEY-----'.\n"
     "    level: SecurityLevel (por defecto ML_KEM_768).\n\n"
     "Returns:\n    La llave publica como bytes.\n\n"
     "Raises:\n    KeySerializationError: si faltan las lineas del armour o el cuerpo no es "
     "Base64 valido.\n    InvalidParameterError: si el tamano no corresponde al nivel.\n"},
    {"load_public_key_json", KORVIX_FASTCALL(load_public_key_json), METH_FASTCALL | METH_KEYWORDS,
     "load_public_key_json(json)\n--\n\n"
     "Carga una llave publica desde JSON.\n\n"
     "Args:\n    json: documento con los campos algorithm, level y public_key.\n\n"
     "Returns:\n    Tupla (public_key: bytes, level: SecurityLevel).\n\n"
     "Raises:\n    KeySerializationError: si el documento no es valido.\n"
     "    KorvixError / InvalidParameterError: si la llave no decodifica o su tamano no "
     "corresponde.\n"},
    {"load_secret_key_raw", KORVIX_FASTCALL(load_secret_key_raw), METH_FASTCALL | METH_KEYWORDS,
     "load_secret_key_raw(blob, password)\n--\n\n"
     "Descifra y retorna la llave secreta desde un blob binario.\n\n"
     "Args:\n    blob: blob de export_secret_key_raw (bytes).\n    password: contrasena (bytes).\n\n"
     "Returns:\n    Tupla (secret_key: bytes, level: SecurityLevel).\n\n"
     "Raises:\n    DecryptionError: contrasena incorrecta o blob corrupto.\n"
     "    KeySerializationError: magic, version o nivel invalidos, o blob truncado.\n"},
    {"load_secret_key_pem", KORVIX_FASTCALL(load_secret_key_pem), METH_FASTCALL | METH_KEYWORDS,
     "load_secret_key_pem(pem, password)\n--\n\n"
     "Descifra y retorna la llave secreta desde un PEM-like ENCRYPTED.\n\n"
     "Args:\n    pem: texto de export_secret_key_pem.\n    password: contrasena (bytes).\n\n"
     "Returns:\n    Tupla (secret_key: bytes, level: SecurityLevel).\n\n"
     "Raises:\n    DecryptionError: contrasena incorrecta o blob corrupto.\n"
     "    KeySerializationError: armour, Base64, magic o version invalidos, o blob truncado.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds functions only, hence the null second member.
const Topic g_topic_key_io = {g_methods, nullptr};

}  // namespace korvix::py
