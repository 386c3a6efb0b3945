// hmac_sha256 and hkdf_sha256.
#include <cstdint>

#include "base/secure.hpp"
#include "bindings/common/args.hpp"
#include "bindings/common/errors.hpp"
#include "bindings/common/gil.hpp"
#include "bindings/common/py_ref.hpp"
#include "bindings/native/topics.hpp"
#include "sha2/hmac_sha256.hpp"

namespace korvix::py {

namespace {

PyObject* hmac_sha256_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"key", "data"};
    static const Signature kSig{"hmac_sha256()", kNames, 2, 2};
    PyObject* a[2];
    BufferView key, data;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "key", &key) ||
        !convert_buffer(a[1], "data", &data)) {
        return nullptr;
    }
    SecretArray<32> tag;
    maybe_without_gil(key.size() + data.size(), [&]() noexcept { hmac_sha256(key.span(), data.span(), tag.span()); });
    return bytes_from(tag.span());
}

PyObject* hkdf_sha256_fn(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    static const char* const kNames[] = {"ikm", "salt", "info", "length"};
    static const Signature kSig{"hkdf_sha256()", kNames, 4, 1, 1};
    PyObject* a[4];
    BufferView ikm, salt, info;
    std::size_t length = 32;
    if (!bind_arguments(kSig, args, nargsf, kwnames, a) || !convert_buffer(a[0], "ikm", &ikm) ||
        (a[1] != nullptr && !convert_buffer(a[1], "salt", &salt)) ||
        (a[2] != nullptr && !convert_buffer(a[2], "info", &info)) ||
        (a[3] != nullptr && !convert_length(a[3], "length", kHkdfSha256MaxLength, &length))) {
        return nullptr;
    }
    // The output may be a key: built in a wiped buffer, then copied out.
    SecretBytes okm(length);
    const Status st = maybe_without_gil(ikm.size() + salt.size() + info.size() + length, [&]() noexcept {
        return hkdf_sha256(ikm.span(), salt.span(), info.span(), okm.span());
    });
    if (!st.ok()) return fail(st.error());
    return bytes_from(okm.span());
}

PyMethodDef g_methods[] = {
    {"hmac_sha256", KORVIX_FASTCALL(hmac_sha256_fn), METH_FASTCALL | METH_KEYWORDS,
     "hmac_sha256(key, data)\n--\n\nHMAC-SHA-256 (RFC 2104) of data under key: 32 bytes."},
    {"hkdf_sha256", KORVIX_FASTCALL(hkdf_sha256_fn), METH_FASTCALL | METH_KEYWORDS,
     "hkdf_sha256(ikm, *, salt=b'', info=b'', length=32)\n--\n\n"
     "HKDF-SHA-256 (RFC 5869): extract from ikm with salt (empty: 32 zero bytes), then expand\n"
     "with info to length bytes (0 to 8160)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Topic g_topic_sha2 = {g_methods, nullptr};

}  // namespace korvix::py
