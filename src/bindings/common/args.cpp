#include "bindings/common/args.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "bindings/common/errors.hpp"
#include "bindings/common/py_ref.hpp"

namespace korvix::py {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'".
PyObject* join_names(const char* const* names, std::size_t n) noexcept {
    PyRef acc(PyUnicode_FromString(""));
    for (std::size_t i = 0; acc && i < n; ++i) {
        const char* sep = (i == 0) ? "" : (i + 1 == n ? " and " : ", ");
        PyRef piece(PyUnicode_FromFormat("%s'%s'", sep, names[i]));
        if (!piece) return nullptr;
        acc = PyRef(PyUnicode_Concat(acc.get(), piece.get()));
    }
    return acc.release();
}

// "<display> takes <max> positional arguments but <given> were given", or
// "takes from <min> to <max>" where some are optional.
void raise_positional_count(const char* display, std::size_t min, std::size_t max, std::size_t given) noexcept {
    const char* verb = given == 1 ? "was" : "were";
    if (min >= max) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", display, max, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given", display, min,
                     max, given, verb);
    }
}

}  // namespace

void raise_wrong_type(PyObject* obj, const char* expected) noexcept {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return;
    }
    PyRef qualname(PyType_GetQualName(Py_TYPE(obj)));
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), expected);
}

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out) noexcept {
    // METH_FASTCALL functions receive the plain count (the offset flag is masked).
    const auto nargs = static_cast<std::size_t>(nargsf);
    for (std::size_t i = 0; i < sig.count; ++i) out[i] = nullptr;

    const std::size_t positional = sig.positional < sig.count ? sig.positional : sig.count;
    if (nargs > positional) {
        raise_positional_count(sig.display, sig.required, positional, nargs);
        return false;
    }
    for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];

    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) return false;
        std::size_t slot = sig.count;
        for (std::size_t i = 0; i < sig.count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
                slot = i;
                break;
            }
        }
        if (slot == sig.count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, key);
            return false;
        }
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display, sig.names[slot]);
            return false;
        }
        out[slot] = args[nargs + static_cast<std::size_t>(k)];
    }

    const char* missing[kMaxParams];
    std::size_t n_missing = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) missing[n_missing++] = sig.names[i];
    }
    if (n_missing > 0) {
        PyRef joined(join_names(missing, n_missing));
        if (!joined) return false;
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %U", sig.display, n_missing,
                     n_missing == 1 ? "" : "s", joined.get());
        return false;
    }
    return true;
}

bool bind_positional(const char* display, Py_ssize_t nargs, std::size_t count) noexcept {
    if (static_cast<std::size_t>(nargs) == count) return true;
    raise_positional_count(display, count, count, static_cast<std::size_t>(nargs));
    return false;
}

void add_processing_note(const char* param) noexcept {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    if (value != nullptr) {
        PyRef note(PyUnicode_FromFormat("while processing '%s'", param));
        static PyObject* add_note_name = nullptr;
        PyObject* method = interned(&add_note_name, "add_note");
        if (note && method != nullptr) {
            PyRef r(PyObject_CallMethodObjArgs(value, method, note.get(), nullptr));
        }
        // A failure to attach the note must not replace the original error.
        if (PyErr_Occurred()) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

bool convert_bytes(PyObject* obj, const char* param, std::span<const std::uint8_t>* out) noexcept {
    if (!PyBytes_Check(obj)) {
        raise_wrong_type(obj, "bytes");
        add_processing_note(param);
        return false;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
        add_processing_note(param);
        return false;
    }
    *out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
    return true;
}

bool convert_buffer(PyObject* obj, const char* param, BufferView* out) noexcept {
    // The interpreter's TypeError: "a bytes-like object is required, not 'str'".
    return out->hold(obj, param);
}

bool convert_text(PyObject* obj, const char* param, std::string_view* out) noexcept {
    if (!PyUnicode_Check(obj)) {
        raise_wrong_type(obj, "str");
        add_processing_note(param);
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) {  // lone surrogates: the interpreter's encoding error
        add_processing_note(param);
        return false;
    }
    *out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

bool convert_u32(PyObject* obj, const char* param, std::uint32_t* out) noexcept {
    PyRef index(PyNumber_Index(obj));
    if (!index) {
        add_processing_note(param);
        return false;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_processing_note(param);
        return false;
    }
    if (v > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        add_processing_note(param);
        return false;
    }
    *out = static_cast<std::uint32_t>(v);
    return true;
}

PyObject* bytes_from(std::span<const std::uint8_t> data) noexcept {
    PyObject* b =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
    return b != nullptr ? b : result_creation_failed();
}

PyObject* str_from(std::string_view text) noexcept {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    return s != nullptr ? s : result_creation_failed();
}

PyObject* tuple_of(PyObject* a, PyObject* b, PyObject* c) noexcept {
    PyObject* t = c == nullptr ? PyTuple_Pack(2, a, b) : PyTuple_Pack(3, a, b, c);
    return t != nullptr ? t : result_creation_failed();
}

namespace {

#if defined(__linux__)
// Transparent huge pages are 2 MiB on x86-64 and on 64-bit Arm with 4 KiB
// base pages; a region that is not aligned to them is simply not promoted.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
#endif

// Transparent huge pages on the buffer's 2 MiB-aligned interior: one fault
// per 2 MiB instead of one per 4 KiB page when the engine first writes there
// (see kHugePagesTo in args.hpp for where that pays). No
// MADV_POPULATE_WRITE: faulting the pages in ahead of the engine zeroes them
// in a pass of its own, while a huge-page fault leaves the page it was
// taken for in cache for the write that follows, which measured faster.
void advise_huge_pages(std::span<std::uint8_t> buffer) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + buffer.size()) & ~(kHugePage - 1);
    // Advice only: a kernel without huge pages (or with them switched off)
    // refuses or ignores it, and the pages fault in one by one as before.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)buffer;
#endif
}

}  // namespace

PyObject* new_bytes(std::size_t n, std::span<std::uint8_t>* view) noexcept {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (b == nullptr) return result_creation_failed();
    *view = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(PyBytes_AsString(b)), n);
    if (n >= kHugePagesFrom && n <= kHugePagesTo) advise_huge_pages(*view);
    return b;
}

bool optional_buffer(PyObject* obj, const char* param, bool allow_none, BufferView* out) noexcept {
    if (allow_none && obj == Py_None) return true;
    return convert_buffer(obj, param, out);
}

bool convert_id(PyObject* obj, const char* param, std::uint32_t* out) noexcept {
    if (!convert_u32(obj, param, out)) return false;
    if (*out > 0xFFFF) {
        raise_with(invalid_parameter_error_type, "an HPKE algorithm id is at most 0xFFFF");
        return false;
    }
    return true;
}

bool convert_length(PyObject* obj, const char* param, std::size_t max, std::size_t* out) noexcept {
    PyRef index(PyNumber_Index(obj));
    if (!index) {
        add_processing_note(param);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        add_processing_note(param);
        return false;
    }
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > max) {
        PyRef type(invalid_parameter_error_type());
        if (!type) return false;
        PyErr_Format(type.get(), "%s must be between 0 and %zu", param, max);
        return false;
    }
    *out = static_cast<std::size_t>(v);
    return true;
}

bool convert_level_value(PyObject* obj, const char* param, SecurityLevel* out) noexcept {
    std::uint32_t value = 0;
    if (!convert_u32(obj, param, &value)) return false;
    if (level_from_value(value, out)) return true;
    PyRef type(invalid_parameter_error_type());
    if (type) PyErr_Format(type.get(), "%s must be 512, 768 or 1024", param);
    return false;
}

bool check_output_size(const WritableBuffer& buf, const char* param, std::size_t size) noexcept {
    if (buf.size() == size) return true;
    PyRef type(invalid_parameter_error_type());
    if (type) PyErr_Format(type.get(), "%s must be %zu bytes, not %zu", param, size, buf.size());
    return false;
}

}  // namespace korvix::py
