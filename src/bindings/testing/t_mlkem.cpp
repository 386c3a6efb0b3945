// The ML-KEM engine for the test suite: the KEM operations and the lattice
// arithmetic, sampling and packing beneath them. Levels are given by position
// (0, 1, 2). Fallible operations return (True, value) or
// (False, error kind number, message or None).
#include <array>
#include <vector>

#include "bindings/common/args.hpp"
#include "bindings/testing/helpers.hpp"
#include "bindings/testing/topics.hpp"
#include "core/mlkem/arith.hpp"
#include "core/mlkem/cbd.hpp"
#include "core/mlkem/compress.hpp"
#include "core/mlkem/field.hpp"
#include "core/mlkem/kem.hpp"
#include "core/mlkem/ntt.hpp"
#include "core/mlkem/ntt_tables.hpp"
#include "core/mlkem/sampling.hpp"

using korvix::py::bytes_from;
using korvix::py::convert_bytes;

namespace {

using korvix::SecurityLevel;
using korvix::mlkem::Polynomial;
using Bytes = std::span<const std::uint8_t>;

bool to_level(int index, SecurityLevel* out) {
    // The cast below does not check its input, so the range test must come first. On failure out
    // is left unset, and the callers return before using it.
    if (index < 0 || index > 2) {
        PyErr_SetString(PyExc_ValueError, "level index must be 0, 1 or 2");
        return false;
    }
    *out = static_cast<SecurityLevel>(index);
    return true;
}

// Guards the first<32>() calls, whose precondition is at least 32 bytes. Longer input is refused
// too, so no seed is silently cut.
bool fixed32(Bytes b, const char* what) {
    if (b.size() == 32) return true;
    PyErr_Format(PyExc_ValueError, "%s must be 32 bytes", what);
    return false;
}

// The failure form shared by the KEM wrappers. The kind is given as its enumerator number, and a
// null message becomes None because the s format is kept for real strings.
PyObject* error_tuple(const korvix::Error& e) {
    if (e.message == nullptr) return Py_BuildValue("(OiO)", Py_False, static_cast<int>(e.kind), Py_None);
    return Py_BuildValue("(Ois)", Py_False, static_cast<int>(e.kind), e.message);
}

// A list of 256 ints (taken modulo 2^16) as a polynomial; the engine's
// functions require canonical values, which the tests supply.
bool to_poly(PyObject* list, Polynomial* f) {
    if (!PyList_Check(list) || PyList_Size(list) != 256) {
        PyErr_SetString(PyExc_ValueError, "expected a list of 256 ints");
        return false;
    }
    for (Py_ssize_t i = 0; i < 256; ++i) {
        const long v = PyLong_AsLong(PyList_GetItem(list, i));
        // -1 is also a legitimate value in the list, so only a pending exception counts as
        // failure.
        if (v == -1 && PyErr_Occurred()) return false;
        // The cast keeps the low 16 bits and does not reduce modulo q: -1 becomes 65535, 65536
        // becomes 0, and 3329 stays 3329.
        f->c[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(v);
    }
    return true;
}

bool to_polys(PyObject* list, std::vector<Polynomial>* out) {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "expected a list of polynomials");
        return false;
    }
    // The vector gets its final size first and each element is then filled in place. An empty list
    // gives an empty vector and counts as success.
    out->resize(static_cast<std::size_t>(PyList_Size(list)));
    for (std::size_t i = 0; i < out->size(); ++i) {
        if (!to_poly(PyList_GetItem(list, static_cast<Py_ssize_t>(i)), &(*out)[i])) return false;
    }
    return true;
}

PyObject* from_poly(const Polynomial& f) {
    PyObject* list = PyList_New(256);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 256; ++i) {
        // PyList_SetItem takes over the new int, so there is nothing to release in the loop.
        PyList_SetItem(list, i, PyLong_FromLong(f.c[static_cast<std::size_t>(i)]));
    }
    return list;
}

// --- KEM ---------------------------------------------------------------------

PyObject* t_keygen_internal(PyObject*, PyObject* args) {
    PyObject *od, *oz;
    int li;
    Bytes d, z;
    SecurityLevel level;
    // The checks run from left to right, and each relies on the one before: parse, convert, then
    // test the size. Both seeds are known to be 32 bytes when first<32>() is called.
    if (!PyArg_ParseTuple(args, "OOi", &od, &oz, &li) || !convert_bytes(od, "d", &d) || !convert_bytes(oz, "z", &z) ||
        !fixed32(d, "d") || !fixed32(z, "z") || !to_level(li, &level))
        return nullptr;
    korvix::KeyPairBytes keys = korvix::keygen_internal(d.first<32>(), z.first<32>(), level);
    // There is no Result to unpack, so the pair comes back bare, public key first, without the
    // leading True that t_keygen adds.
    return Py_BuildValue("(NN)", bytes_from(keys.public_key), bytes_from(keys.secret_key));
}

PyObject* t_keygen(PyObject*, PyObject* args) {
    int li;
    SecurityLevel level;
    if (!PyArg_ParseTuple(args, "i", &li) || !to_level(li, &level)) return nullptr;
    korvix::Result<korvix::KeyPairBytes> r = korvix::keygen(level);
    // Unlike the seeded variant, this call takes no seeds and can fail, so an engine error is
    // returned as a value for the test to inspect.
    if (!r) return error_tuple(r.error());
    // The nested format gives (True, (public key, secret key)), and N hands both new objects to
    // the inner tuple.
    return Py_BuildValue("(O(NN))", Py_True, bytes_from(r.value().public_key), bytes_from(r.value().secret_key));
}

// encaps(pk, level) or encaps(pk, level, m) for the deterministic variant.
PyObject* t_encaps(PyObject*, PyObject* args) {
    // om must start as null: PyArg_ParseTuple leaves an omitted optional argument untouched, and
    // null is what selects the randomised variant below.
    PyObject *opk, *om = nullptr;
    int li;
    Bytes pk, m;
    SecurityLevel level;
    if (!PyArg_ParseTuple(args, "Oi|O", &opk, &li, &om) || !convert_bytes(opk, "pk", &pk) || !to_level(li, &level))
        return nullptr;
    // m is checked only when given. Passing None is not the same as leaving it out, since None is
    // not null and goes to convert_bytes.
    if (om != nullptr && (!convert_bytes(om, "m", &m) || !fixed32(m, "m"))) return nullptr;
    std::array<std::uint8_t, 32> ss{};
    // The engine writes into a span and cannot grow the buffer, so the capsule gets its full size
    // for this level beforehand.
    std::vector<std::uint8_t> capsule(korvix::capsule_size(level));
    const korvix::Status s = om == nullptr ? korvix::encaps(pk, level, ss, capsule)
                                           : korvix::encaps_deterministic(pk, m.first<32>(), level, ss, capsule);
    // The length of pk is not tested in this wrapper; whatever the engine reports about its input
    // reaches Python as a False tuple, and the two buffers are dropped.
    if (!s) return error_tuple(s.error());
    return Py_BuildValue("(O(NN))", Py_True, bytes_from(ss), bytes_from(capsule));
}

PyObject* t_decaps(PyObject*, PyObject* args) {
    PyObject *oc, *osk;
    int li;
    Bytes c, sk;
    SecurityLevel level;
    // The Python order is capsule, secret key, level, the same as in the engine call.
    if (!PyArg_ParseTuple(args, "OOi", &oc, &osk, &li) || !convert_bytes(oc, "c", &c) ||
        !convert_bytes(osk, "sk", &sk) || !to_level(li, &level))
        return nullptr;
    std::array<std::uint8_t, 32> ss{};
    const korvix::Status s = korvix::decaps(c, sk, level, ss);
    if (!s) return error_tuple(s.error());
    // A single value follows True here, not a nested pair as in t_encaps.
    return Py_BuildValue("(ON)", Py_True, bytes_from(ss));
}

// --- arithmetic --------------------------------------------------------------

// Exhaustive checks of the reductions against %, in C for speed. Returns
// None, or (name, input) of the first disagreement.
PyObject* t_field_selfcheck(PyObject*, PyObject*) {
    using namespace korvix::mlkem;
    using korvix::testing::barrett_reduce, korvix::testing::reduce16, korvix::testing::reduce32;
    // The bound is 3329 * 3329 = 11082241. The largest product of two reduced elements is 3328 *
    // 3328 = 11075584, so every such product is covered.
    for (std::uint32_t x = 0; x < kQ32 * kQ32; ++x) {
        if (barrett_reduce(x) != x % kQ32) return Py_BuildValue("(sk)", "barrett_reduce", x);
    }
    // The step is 0x10001, so both halves of each x are equal: 0, 0x00010001, 0x00020002 and so
    // on, 65536 samples across the 32-bit range. The counter has 64 bits because a 32-bit one
    // could never reach the limit.
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << 32); x += 65537) {
        const auto v = static_cast<std::uint32_t>(x);
        if (reduce32(v) != v % kQ32) return Py_BuildValue("(sk)", "reduce32", v);
    }
    if (reduce32(0xFFFFFFFFu) != 0xFFFFFFFFu % kQ32) return Py_BuildValue("(sk)", "reduce32", 0xFFFFFFFFul);
    // All 16-bit inputs are tried. The counter is wider than the input type, as a 16-bit one would
    // wrap to 0 before reaching 65536.
    for (std::uint32_t x = 0; x < 65536; ++x) {
        const auto v = static_cast<std::uint16_t>(x);
        if (reduce16(v) != x % kQ32) return Py_BuildValue("(sk)", "reduce16", x);
    }
    for (std::uint32_t w = 0; w < kQ32; w += 7) {
        // The companion depends on w alone, so it is computed once and reused for every a in the
        // inner loop.
        const std::uint16_t ws = shoup_companion(static_cast<FieldElement>(w));
        for (std::uint32_t a = 0; a < 65536; a += 3) {
            // a runs over the 16-bit range and is not limited to reduced values, while w is always
            // below q. The product stays below 2^28, so the plain 32-bit a * w is exact. A
            // mismatch is reported as a * 65536 + w, which divmod by 65536 splits again.
            if (mul_shoup(static_cast<std::uint16_t>(a), static_cast<FieldElement>(w), ws) != a * w % kQ32)
                return Py_BuildValue("(sk)", "mul_shoup", a * 65536 + w);
        }
    }
    for (std::int32_t x = -32768; x < 32768; ++x) {
        const std::int16_t r = barrett_centered(static_cast<std::int16_t>(x));
        // The result must lie in the centered range, where 1664 is (3329 - 1) / 2, and be
        // congruent to x. For x = 1665 the right answer is -1664: r - x is -3329, and the
        // remainder is 0. Testing against 0 works for negative differences as well.
        if (r < -1664 || r > 1664 || (r - x) % static_cast<std::int32_t>(kQ32) != 0)
            return Py_BuildValue("(si)", "barrett_centered", x);
    }
    for (std::uint32_t a = 0; a < kQ32; ++a) {
        for (std::uint32_t b = 0; b < kQ32; b += 13) {
            const auto fa = static_cast<FieldElement>(a), fb = static_cast<FieldElement>(b);
            // kQ32 is added before b is subtracted so that the unsigned reference value cannot
            // wrap: a = 0 and b = 13 give 3316. Every a is combined with every thirteenth b.
            if (field_add(fa, fb) != (a + b) % kQ32 || field_sub(fa, fb) != (a + kQ32 - b) % kQ32)
                return Py_BuildValue("(sk)", "field_add/sub", a * 65536 + b);
        }
    }
    Py_RETURN_NONE;
}

// ntt(f) / ntt_inverse(f): list of 256 -> list of 256.
template <void (*Fn)(Polynomial&) noexcept>
PyObject* t_transform(PyObject*, PyObject* args) {
    PyObject* o;
    Polynomial f;
    if (!PyArg_ParseTuple(args, "O", &o) || !to_poly(o, &f)) return nullptr;
    // Fn transforms f in place, so the same variable is both input and result. The Python list is
    // not changed, since to_poly made a copy.
    Fn(f);
    return from_poly(f);
}

PyObject* t_multiply_ntts(PyObject*, PyObject* args) {
    PyObject *of, *og;
    Polynomial f, g, h;
    if (!PyArg_ParseTuple(args, "OO", &of, &og) || !to_poly(of, &f) || !to_poly(og, &g)) return nullptr;
    // Both inputs must already be in the NTT domain, and so is the result; no transform is done
    // here. In ML-KEM this product works on pairs of coefficients modulo quadratic polynomials, so
    // it is not a simple product of 256 values.
    korvix::testing::multiply_ntts(f, g, h);
    return from_poly(h);
}

PyObject* t_inner_product_ntt(PyObject*, PyObject* args) {
    PyObject *oa, *ob;
    std::vector<Polynomial> a, b;
    if (!PyArg_ParseTuple(args, "OO", &oa, &ob) || !to_polys(oa, &a) || !to_polys(ob, &b)) return nullptr;
    Polynomial h;
    // Takes two lists of polynomials and gives a single one, again without any transform.
    korvix::mlkem::inner_product_ntt(a, b, h);
    return from_poly(h);
}

// ntt_accumulate(base or None, a, b): accumulator_init(base) (or zero), one
// basemul_accumulate per pair of a and b, accumulator_reduce.
PyObject* t_ntt_accumulate(PyObject*, PyObject* args) {
    PyObject *obase, *oa, *ob;
    std::vector<Polynomial> a, b;
    if (!PyArg_ParseTuple(args, "OOO", &obase, &oa, &ob) || !to_polys(oa, &a) || !to_polys(ob, &b)) return nullptr;
    // The loop below indexes b by the size of a, so the sizes must agree. The upper limit matters
    // because accumulator_reduce runs only once, after all products have been added to acc.
    if (a.size() != b.size() || a.size() > korvix::mlkem::kMaxAccumulatedProducts) {
        PyErr_SetString(PyExc_ValueError, "need equal lists of at most kMaxAccumulatedProducts");
        return nullptr;
    }
    // The braces set the accumulator to zero, which is the starting value when the base is None.
    korvix::mlkem::NttAccumulator acc{};
    if (obase != Py_None) {
        Polynomial base;
        if (!to_poly(obase, &base)) return nullptr;
        // Loads the base before any product is added, so the result is the base plus the sum of
        // the products.
        korvix::mlkem::accumulator_init(base, acc);
    }
    // With empty lists nothing is added, and the result is the reduced base, or zero.
    for (std::size_t i = 0; i < a.size(); ++i) korvix::mlkem::basemul_accumulate(a[i], b[i], acc);
    Polynomial out;
    korvix::mlkem::accumulator_reduce(acc, out);
    return from_poly(out);
}

// Lets a test run t_ntt_accumulate exactly at its limit without a copy of the number in Python.
PyObject* t_max_accumulated_products(PyObject*, PyObject*) {
    return PyLong_FromSize_t(korvix::mlkem::kMaxAccumulatedProducts);
}

PyObject* t_zetas(PyObject*, PyObject*) {
    PyObject* list = PyList_New(128);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 128; ++i) {
        // Entries are returned in the order of the table, so a test can compare them by index.
        PyList_SetItem(list, i, PyLong_FromLong(korvix::mlkem::kZetaTable[static_cast<std::size_t>(i)]));
    }
    return list;
}

// --- packing and compression -------------------------------------------------

bool width(unsigned d, unsigned max_d) {
    // Zero is refused as well as anything above max_d, which is 12 for plain byte packing and 11
    // where compression is involved.
    if (d >= 1 && d <= max_d) return true;
    PyErr_SetString(PyExc_ValueError, "width out of range");
    return false;
}

// byte_encode(f, d) / compress_encode(f, d): list of 256 -> 32*d bytes.
template <void (*Fn)(const Polynomial&, unsigned, std::span<std::uint8_t>) noexcept, unsigned MaxD>
PyObject* t_encode(PyObject*, PyObject* args) {
    PyObject* o;
    unsigned d;
    Polynomial f;
    if (!PyArg_ParseTuple(args, "OI", &o, &d) || !to_poly(o, &f) || !width(d, MaxD)) return nullptr;
    // 256 values of d bits make 32 * d bytes: d = 10 gives 320. Since width() has already passed,
    // d is at most 12 and the buffer at most 384 bytes.
    std::vector<std::uint8_t> out(32 * d);
    Fn(f, d, out);
    return bytes_from(out);
}

// byte_decode(b, d) / decode_decompress(b, d): 32*d bytes -> list of 256.
template <void (*Fn)(std::span<const std::uint8_t>, unsigned, Polynomial&) noexcept, unsigned MaxD>
PyObject* t_decode(PyObject*, PyObject* args) {
    PyObject* o;
    unsigned d;
    Bytes in;
    if (!PyArg_ParseTuple(args, "OI", &o, &d) || !convert_bytes(o, "in", &in) || !width(d, MaxD)) return nullptr;
    // The decoder needs exactly 256 * d bits, so for d = 12 only 384 bytes are accepted. The width
    // is checked first, which keeps 32 * d small.
    if (in.size() != 32 * d) {
        PyErr_SetString(PyExc_ValueError, "input must be 32*d bytes");
        return nullptr;
    }
    Polynomial f;
    Fn(in, d, f);
    return from_poly(f);
}

// compress_table(d): [compress(x, d) for x in 0..3328];
// decompress_table(d): [decompress(y, d) for y in 0..2^d - 1].
PyObject* t_compress_table(PyObject*, PyObject* args) {
    unsigned d;
    // ML-KEM defines compression for d below 12 only, hence the limit of 11.
    if (!PyArg_ParseTuple(args, "I", &d) || !width(d, 11)) return nullptr;
    PyObject* list = PyList_New(korvix::kQ);
    if (list == nullptr) return nullptr;
    // x is both the input and the list index, so entry x of the result is the compressed form of
    // x.
    for (std::uint16_t x = 0; x < korvix::kQ; ++x) {
        PyList_SetItem(list, x, PyLong_FromLong(korvix::mlkem::compress(x, d)));
    }
    return list;
}

PyObject* t_decompress_table(PyObject*, PyObject* args) {
    unsigned d;
    if (!PyArg_ParseTuple(args, "I", &d) || !width(d, 11)) return nullptr;
    // One entry for each d-bit value: 16 for d = 4 and 2048 for d = 11.
    PyObject* list = PyList_New(Py_ssize_t{1} << d);
    if (list == nullptr) return nullptr;
    // With d at most 11, y never exceeds 2047, so the cast to 16 bits loses nothing.
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
        PyList_SetItem(list, y, PyLong_FromLong(korvix::mlkem::decompress(static_cast<std::uint16_t>(y), d)));
    }
    return list;
}

PyObject* t_poly_from_message(PyObject*, PyObject* args) {
    PyObject* o;
    Bytes m;
    // 32 bytes hold 256 bits, one for each coefficient. In ML-KEM a 0 bit becomes 0 and a 1 bit
    // becomes 1665, which is q / 2 rounded up.
    if (!PyArg_ParseTuple(args, "O", &o) || !convert_bytes(o, "m", &m) || !fixed32(m, "m")) return nullptr;
    Polynomial f;
    korvix::mlkem::poly_from_message(m.first<32>(), f);
    return from_poly(f);
}

PyObject* t_poly_to_message(PyObject*, PyObject* args) {
    PyObject* o;
    Polynomial f;
    if (!PyArg_ParseTuple(args, "O", &o) || !to_poly(o, &f)) return nullptr;
    std::array<std::uint8_t, 32> m;
    // The way back in ML-KEM rounds to the nearer of 0 and q / 2: coefficients from 833 to 2496
    // give a 1 bit, the others 0. A message therefore survives small changes to its coefficients.
    korvix::mlkem::poly_to_message(f, m);
    return bytes_from(m);
}

// --- sampling ----------------------------------------------------------------

PyObject* t_sample_ntt(PyObject*, PyObject* args) {
    PyObject* o;
    int j, i;
    Bytes rho;
    if (!PyArg_ParseTuple(args, "Oii", &o, &j, &i) || !convert_bytes(o, "rho", &rho) || !fixed32(rho, "rho"))
        return nullptr;
    Polynomial f;
    // The two indices are cut to single bytes. j is passed before i, the order in which FIPS 203
    // appends them to rho for the matrix entry in row i and column j.
    korvix::testing::sample_ntt(rho.first<32>(), static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), f);
    return from_poly(f);
}

PyObject* t_generate_matrix(PyObject*, PyObject* args) {
    PyObject* o;
    Py_ssize_t k;
    Bytes rho;
    if (!PyArg_ParseTuple(args, "On", &o, &k) || !convert_bytes(o, "rho", &rho) || !fixed32(rho, "rho")) return nullptr;
    // Checked before k * k is used as a size. ML-KEM itself uses 2, 3 and 4.
    if (k < 1 || k > 4) {
        PyErr_SetString(PyExc_ValueError, "k out of range");
        return nullptr;
    }
    // The matrix is a flat run of k * k polynomials, 9 for k = 3, and Python gets it in the same
    // order, not as nested rows.
    std::vector<Polynomial> a(static_cast<std::size_t>(k * k));
    korvix::mlkem::generate_matrix(rho.first<32>(), static_cast<std::size_t>(k), a);
    PyObject* list = PyList_New(k * k);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < k * k; ++i) {
        PyObject* p = from_poly(a[static_cast<std::size_t>(i)]);
        if (p == nullptr) {
            // Releasing the list also frees the polynomials already stored in it; its unfilled
            // slots are null, which a list may hold while it is torn down.
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, p);
    }
    return list;
}

PyObject* t_sample_poly_cbd(PyObject*, PyObject* args) {
    PyObject* o;
    int n, eta;
    Bytes seed;
    if (!PyArg_ParseTuple(args, "Oii", &o, &n, &eta) || !convert_bytes(o, "seed", &seed) || !fixed32(seed, "seed"))
        return nullptr;
    // These are the two values ML-KEM uses. The check comes before the cast to a byte, so 258 is
    // refused and does not turn into 2.
    if (eta != 2 && eta != 3) {
        PyErr_SetString(PyExc_ValueError, "eta must be 2 or 3");
        return nullptr;
    }
    Polynomial f;
    // Starts from a seed and the byte n, so it covers the expansion of the seed as well as the
    // sampling; t_cbd below feeds the sampling step directly.
    korvix::testing::sample_poly_cbd(seed.first<32>(), static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(eta), f);
    return from_poly(f);
}

// cbd(bytes, eta): cbd_eta2 on 128 bytes or cbd_eta3 on 192 bytes.
PyObject* t_cbd(PyObject*, PyObject* args) {
    PyObject* o;
    int eta;
    Bytes in;
    if (!PyArg_ParseTuple(args, "Oi", &o, &eta) || !convert_bytes(o, "in", &in)) return nullptr;
    // Each of the 256 coefficients takes 2 * eta bits, which makes 64 * eta bytes. The exact size
    // is what permits the fixed-size first<128>() and first<192>() below.
    if ((eta != 2 && eta != 3) || in.size() != 64 * static_cast<std::size_t>(eta)) {
        PyErr_SetString(PyExc_ValueError, "need eta 2 or 3 and 64*eta bytes");
        return nullptr;
    }
    Polynomial f;
    if (eta == 2) {
        korvix::mlkem::cbd_eta2(in.first<128>(), f);
    } else {
        korvix::mlkem::cbd_eta3(in.first<192>(), f);
    }
    return from_poly(f);
}

// --- arithmetic backends -----------------------------------------------------

using korvix::mlkem::ArithBackend;

// arith_backends() -> tuple of the backend numbers this machine runs (0 portable, 1 AVX2, 2 AVX-512, 3 NEON).
PyObject* t_arith_backends(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (out == nullptr) return nullptr;
    for (unsigned b = 0; b < korvix::mlkem::kArithBackendCount; ++b) {
        // Backends that cannot run here are left out, so the numbers in the result may have gaps.
        if (!korvix::mlkem::arith_backend_available(static_cast<ArithBackend>(b))) continue;
        PyObject* n = PyLong_FromUnsignedLong(b);
        if (n == nullptr || PyList_Append(out, n) < 0) {
            // n may be null here if creating the int failed, hence XDECREF; out is known to be
            // valid.
            Py_XDECREF(n);
            Py_DECREF(out);
            return nullptr;
        }
        Py_DECREF(n);
    }
    PyObject* t = PyList_AsTuple(out);
    // The list is no longer needed whether or not the tuple was made; a null tuple is returned as
    // it is, with its exception set.
    Py_DECREF(out);
    return t;
}

PyObject* t_arith_backend(PyObject*, PyObject*) {
    // Uses the same numbering as arith_backends, so a test can save this value and hand it back to
    // set_arith_backend.
    return PyLong_FromLong(static_cast<long>(korvix::mlkem::current_arith_backend()));
}

// set_arith_backend(n) -> bool (False: not available here).
PyObject* t_set_arith_backend(PyObject*, PyObject* args) {
    unsigned n;
    if (!PyArg_ParseTuple(args, "I", &n)) return nullptr;
    if (n >= korvix::mlkem::kArithBackendCount) {
        PyErr_SetString(PyExc_ValueError, "no such backend");
        return nullptr;
    }
    return PyBool_FromLong(korvix::mlkem::set_arith_backend(static_cast<ArithBackend>(n)));
}

// choose_arith_backend(avx2, avx512, vbmi2=avx512) -> the backend picked for
// a CPU with these features (vbmi2: AVX-512 VBMI and VBMI2; the others as
// detected here).
PyObject* t_choose_arith_backend(PyObject*, PyObject* args) {
    // -1 marks vbmi2 as not given. The p format stores only 0 or 1, so no argument can produce it.
    int avx2, avx512, vbmi2 = -1;
    if (!PyArg_ParseTuple(args, "pp|p", &avx2, &avx512, &vbmi2)) return nullptr;
    // A local copy of the detected features is edited, so fields not set below keep this machine's
    // values and the detected set stays as it was.
    korvix::CpuFeatures cpu = korvix::cpu_features();
    cpu.avx2 = avx2 != 0;
    cpu.avx512 = avx512 != 0;
    // Both flags always move together. choose(True, True) turns them on, following avx512, while
    // choose(True, True, False) describes a CPU with AVX-512 but without these two extensions.
    cpu.avx512vbmi = cpu.avx512vbmi2 = vbmi2 < 0 ? cpu.avx512 : vbmi2 != 0;
    // Only reports the choice; the backend in use is not switched here.
    return PyLong_FromLong(static_cast<long>(korvix::mlkem::choose_arith_backend(cpu)));
}

// The second template argument of the packing rows is the largest width they accept.
PyMethodDef g_methods[] = {
    {"mlkem_keygen_internal", t_keygen_internal, METH_VARARGS, nullptr},
    {"mlkem_keygen", t_keygen, METH_VARARGS, nullptr},
    {"mlkem_encaps", t_encaps, METH_VARARGS, nullptr},
    {"mlkem_decaps", t_decaps, METH_VARARGS, nullptr},
    {"field_selfcheck", t_field_selfcheck, METH_NOARGS, nullptr},
    {"ntt", t_transform<korvix::mlkem::ntt>, METH_VARARGS, nullptr},
    {"ntt_inverse", t_transform<korvix::mlkem::ntt_inverse>, METH_VARARGS, nullptr},
    {"multiply_ntts", t_multiply_ntts, METH_VARARGS, nullptr},
    {"inner_product_ntt", t_inner_product_ntt, METH_VARARGS, nullptr},
    {"zetas", t_zetas, METH_NOARGS, nullptr},
    {"ntt_accumulate", t_ntt_accumulate, METH_VARARGS, nullptr},
    {"max_accumulated_products", t_max_accumulated_products, METH_NOARGS, nullptr},
    {"cbd", t_cbd, METH_VARARGS, nullptr},
    {"arith_backends", t_arith_backends, METH_NOARGS, nullptr},
    {"arith_backend", t_arith_backend, METH_NOARGS, nullptr},
    {"set_arith_backend", t_set_arith_backend, METH_VARARGS, nullptr},
    {"choose_arith_backend", t_choose_arith_backend, METH_VARARGS, nullptr},
    {"byte_encode", t_encode<korvix::mlkem::byte_encode, 12>, METH_VARARGS, nullptr},
    {"byte_decode", t_decode<korvix::mlkem::byte_decode, 12>, METH_VARARGS, nullptr},
    {"compress_encode", t_encode<korvix::mlkem::compress_encode, 11>, METH_VARARGS, nullptr},
    {"decode_decompress", t_decode<korvix::mlkem::decode_decompress, 11>, METH_VARARGS, nullptr},
    {"compress_table", t_compress_table, METH_VARARGS, nullptr},
    {"decompress_table", t_decompress_table, METH_VARARGS, nullptr},
    {"poly_from_message", t_poly_from_message, METH_VARARGS, nullptr},
    {"poly_to_message", t_poly_to_message, METH_VARARGS, nullptr},
    {"sample_ntt", t_sample_ntt, METH_VARARGS, nullptr},
    {"generate_matrix", t_generate_matrix, METH_VARARGS, nullptr},
    {"sample_poly_cbd", t_sample_poly_cbd, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The one object through which this table leaves the unnamed namespace.
const korvix::py::Topic korvix::testing::g_topic_mlkem = {g_methods, nullptr};
