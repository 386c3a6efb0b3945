// hmac_sha256, hkdf_sha256, hmac_sha512 and hkdf_sha512: one body per
// function kind, instantiated for each hash.
#include <cstdint>

#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "sha2/hmac_sha256.hpp"
#include "sha2/hmac_sha512.hpp"

namespace korvix::py {

namespace {

constexpr const char* kHmacNames[] = {"key", "data"};
constexpr const char* kHkdfNames[] = {"ikm", "salt", "info", "length"};

// hmac_<hash>(key, data) -> tag of Digest bytes.
template <std::size_t Digest, void (*Mac)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                          std::span<std::uint8_t, Digest>) noexcept>
PyObject* hmac_with(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[2];
    BufferView key, data;
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "key", &key) ||
        !convert_buffer(a[1], "data", &data)) {
        return nullptr;
    }
    SecretArray<Digest> tag;
    maybe_without_gil(key.size() + data.size(), [&]() noexcept { Mac(key.span(), data.span(), tag.span()); });
    return bytes_from(tag.span());
}

// hkdf_<hash>(ikm, *, salt=b'', info=b'', length=Digest) -> okm.
template <std::size_t Digest, std::size_t MaxLength,
          Status (*Kdf)(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                        std::span<std::uint8_t>) noexcept>
PyObject* hkdf_with(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    PyObject* a[4];
    BufferView ikm, salt, info;
    std::size_t length = Digest;
    if (!bind_arguments(sig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "ikm", &ikm) ||
        (a[1] != nullptr && !convert_buffer(a[1], "salt", &salt)) ||
        (a[2] != nullptr && !convert_buffer(a[2], "info", &info)) ||
        (a[3] != nullptr && !convert_length(a[3], "length", MaxLength, &length))) {
        return nullptr;
    }
    // The output may be a key: built in a wiped buffer, then copied out.
    SecretBytes okm(length);
    const Status st = maybe_without_gil(ikm.size() + salt.size() + info.size() + length, [&]() noexcept {
        return Kdf(ikm.span(), salt.span(), info.span(), okm.span());
    });
    if (!st.ok()) return fail(st.error());
    return bytes_from(okm.span());
}

PyObject* hmac_sha256_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"hmac_sha256()", kHmacNames, 2, 2};
    return hmac_with<kSha256DigestSize, hmac_sha256>(kSig, args, nargsf, kwnames);
}

PyObject* hkdf_sha256_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"hkdf_sha256()", kHkdfNames, 4, 1, 1};
    return hkdf_with<kSha256DigestSize, kHkdfSha256MaxLength, hkdf_sha256>(kSig, args, nargsf, kwnames);
}

PyObject* hmac_sha512_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"hmac_sha512()", kHmacNames, 2, 2};
    return hmac_with<kSha512DigestSize, hmac_sha512>(kSig, args, nargsf, kwnames);
}

PyObject* hkdf_sha512_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const Signature kSig{"hkdf_sha512()", kHkdfNames, 4, 1, 1};
    return hkdf_with<kSha512DigestSize, kHkdfSha512MaxLength, hkdf_sha512>(kSig, args, nargsf, kwnames);
}

PyMethodDef g_methods[] = {
    {"hmac_sha256", KORVIX_FASTCALL(hmac_sha256_fn), METH_FASTCALL | METH_KEYWORDS,
     "hmac_sha256(key, data)\n--\n\nHMAC-SHA-256 (RFC 2104) of data under key: 32 bytes."},
    {"hkdf_sha256", KORVIX_FASTCALL(hkdf_sha256_fn), METH_FASTCALL | METH_KEYWORDS,
     "hkdf_sha256(ikm, *, salt=b'', info=b'', length=32)\n--\n\n"
     "HKDF-SHA-256 (RFC 5869): extract from ikm with salt (empty: 32 zero bytes), then expand\n"
     "with info to length bytes (0 to 8160)."},
    {"hmac_sha512", KORVIX_FASTCALL(hmac_sha512_fn), METH_FASTCALL | METH_KEYWORDS,
     "hmac_sha512(key, data)\n--\n\nHMAC-SHA-512 (RFC 2104) of data under key: 64 bytes."},
    {"hkdf_sha512", KORVIX_FASTCALL(hkdf_sha512_fn), METH_FASTCALL | METH_KEYWORDS,
     "hkdf_sha512(ikm, *, salt=b'', info=b'', length=64)\n--\n\n"
     "HKDF-SHA-512 (RFC 5869): extract from ikm with salt (empty: 64 zero bytes), then expand\n"
     "with info to length bytes (0 to 16320)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_sha2 = {g_methods, nullptr};

}  // namespace korvix::py
