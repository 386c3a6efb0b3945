/*
 * Packs polynomials into bytes and unpacks them, with or without compression, and maps a 32-byte
 * message to a polynomial and back. The group templates handle eight coefficients, the poly
 * templates repeat them over a whole polynomial, and with_width picks the instance for a run-time
 * width. The span functions at the end pass bare pointers to the backend from arith(), though
 * byte_encode and byte_decode run the templates here for widths below 12. Span lengths are the
 * caller's duty, since the loops follow the width alone.
 */
#include "mlkem/compress.hpp"

#include "mlkem/arith.hpp"

#include <cstdlib>

namespace korvix::mlkem {
namespace {

// Eight coefficients of width D fill exactly D bytes; each group goes through
// a 64-bit accumulator that never holds more than D + 7 bits. With D fixed at
// compile time the byte schedule is fully resolved by the compiler.
template <unsigned D>
inline void encode_group(const FieldElement* c, std::uint8_t* out) noexcept {
    constexpr std::uint64_t mask = (1u << D) - 1;
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; ++k) {
        // The mask keeps bits above the width from spilling into the next coefficient's field.
        acc |= (c[k] & mask) << bits;
        bits += D;
        // With D = 10 the first coefficient emits one byte and leaves 2 bits, the second leaves 4;
        // after the eighth, 80 bits have left as 10 bytes, so no final flush is needed.
        while (bits >= 8) {
            *out++ = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

template <unsigned D>
inline void decode_group(const std::uint8_t* in, FieldElement* c) noexcept {
    constexpr std::uint64_t mask = (1u << D) - 1;
    std::uint64_t acc = 0;
    unsigned bits = 0;
    for (unsigned k = 0; k < 8; ++k) {
        // Loads only what the next field needs: with D = 10 two bytes come in, 10 bits go out and
        // 6 wait for the next coefficient. The count is back at 0 after the eighth, so exactly D
        // bytes are read.
        while (bits < D) {
            acc |= std::uint64_t{*in++} << bits;
            bits += 8;
        }
        c[k] = static_cast<FieldElement>(acc & mask);
        acc >>= D;
        bits -= D;
    }
}

template <unsigned D>
void encode_poly(const Polynomial& f, std::uint8_t* out) noexcept {
    for (std::size_t g = 0; g < kN / 8; ++g) encode_group<D>(&f.c[8 * g], out + D * g);
}

template <unsigned D>
void decode_poly(const std::uint8_t* in, Polynomial& f) noexcept {
    for (std::size_t g = 0; g < kN / 8; ++g) decode_group<D>(in + D * g, &f.c[8 * g]);
    // Narrower fields stop at 2^11 - 1 = 2047, already canonical; a 12-bit field can reach 4095,
    // which becomes 766.
    if constexpr (D == 12) {
        for (auto& x : f.c) x = csubq(x);  // 12-bit fields are below 2q
    }
}

template <unsigned D>
void compress_encode_poly(const Polynomial& f, std::uint8_t* out) noexcept {
    Polynomial t;
    for (std::size_t i = 0; i < kN; ++i) t.c[i] = compress(f.c[i], D);
    encode_poly<D>(t, out);
}

template <unsigned D>
void decode_decompress_poly(const std::uint8_t* in, Polynomial& f) noexcept {
    decode_poly<D>(in, f);
    // Expands in place, so each entry must still hold its raw D-bit field here; with D = 4, 8
    // becomes (8 * 3329 + 8) >> 4 = 1665.
    for (auto& x : f.c) x = decompress(x, D);
}

[[noreturn]] void bad_width() noexcept { std::abort(); }

// Calls fn.template operator()<D>() for the run-time width d in [1, max_d].
template <unsigned MaxD, class Fn>
void with_width(unsigned d, Fn&& fn) noexcept {
    switch (d) {
        case 1: return fn.template operator()<1>();
        case 2: return fn.template operator()<2>();
        case 3: return fn.template operator()<3>();
        case 4: return fn.template operator()<4>();
        case 5: return fn.template operator()<5>();
        case 6: return fn.template operator()<6>();
        case 7: return fn.template operator()<7>();
        case 8: return fn.template operator()<8>();
        case 9: return fn.template operator()<9>();
        case 10: return fn.template operator()<10>();
        case 11: return fn.template operator()<11>();
        case 12:
            // With MaxD = 11 the 12-bit instance is not even compiled, and a width of 12 ends in
            // the abort just as 0 or 13 does.
            if constexpr (MaxD >= 12) return fn.template operator()<12>();
            break;
        default: break;
    }
    bad_width();  // the widths are fixed by the parameter sets
}

}  // namespace

namespace detail::portable {

void compress_encode(const Polynomial& f, unsigned d, std::uint8_t* out) noexcept {
    with_width<11>(d, [&]<unsigned D>() { compress_encode_poly<D>(f, out); });
}

void decode_decompress(const std::uint8_t* in, unsigned d, Polynomial& f) noexcept {
    with_width<11>(d, [&]<unsigned D>() { decode_decompress_poly<D>(in, f); });
}

void encode12(const Polynomial& f, std::uint8_t* out) noexcept { encode_poly<12>(f, out); }
void decode12(const std::uint8_t* in, Polynomial& f) noexcept { decode_poly<12>(in, f); }

// Bit b of byte t gives coefficient 8t + b: 1665 & -(bit), never a branch.
void poly_from_message(const std::uint8_t* m, Polynomial& f) noexcept {
    constexpr FieldElement kHalfQ = (kQ + 1) / 2;  // 1665 = Decompress_1(1)
    for (std::size_t t = 0; t < 32; ++t) {
        for (std::size_t b = 0; b < 8; ++b) {
            const auto bit = static_cast<std::uint16_t>((m[t] >> b) & 1u);
            // The negation happens in int, so a set bit becomes -1, all ones, and lets the whole
            // constant through.
            f.c[8 * t + b] = static_cast<FieldElement>(-bit & kHalfQ);
        }
    }
}

void poly_to_message(const Polynomial& f, std::uint8_t* m) noexcept {
    for (std::size_t t = 0; t < 32; ++t) {
        std::uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            // Compression to one bit yields 1 for 833..2496, the values nearer q/2 than 0 or q, so
            // moderate noise around 0 or 1665 still rounds to the original bit.
            byte = static_cast<std::uint8_t>(byte | (compress(f.c[8 * t + b], 1) << b));
        }
        m[t] = byte;
    }
}

}  // namespace detail::portable

void byte_encode(const Polynomial& f, unsigned d, std::span<std::uint8_t> out) noexcept {
    // Must come before with_width<11>, which would abort on 12.
    if (d == 12) return arith().encode12(f, out.data());
    with_width<11>(d, [&]<unsigned D>() { encode_poly<D>(f, out.data()); });
}

void byte_decode(std::span<const std::uint8_t> in, unsigned d, Polynomial& f) noexcept {
    if (d == 12) return arith().decode12(in.data(), f);
    with_width<11>(d, [&]<unsigned D>() { decode_poly<D>(in.data(), f); });
}

void byte_encode_vec12(std::span<const Polynomial> v, std::span<std::uint8_t> out) noexcept {
    const ArithOps& ops = arith();
    for (std::size_t i = 0; i < v.size(); ++i) ops.encode12(v[i], out.data() + kPolyBytes * i);
}

void byte_decode_vec12(std::span<const std::uint8_t> in, std::span<Polynomial> v) noexcept {
    const ArithOps& ops = arith();
    // The size of v bounds the read, so `in` may carry trailing data, as a public key does with
    // its last 32 bytes.
    for (std::size_t i = 0; i < v.size(); ++i) ops.decode12(in.data() + kPolyBytes * i, v[i]);
}

void compress_encode(const Polynomial& f, unsigned d, std::span<std::uint8_t> out) noexcept {
    arith().compress_encode(f, d, out.data());
}

void decode_decompress(std::span<const std::uint8_t> in, unsigned d, Polynomial& f) noexcept {
    arith().decode_decompress(in.data(), d, f);
}

void poly_from_message(std::span<const std::uint8_t, 32> m, Polynomial& f) noexcept {
    arith().poly_from_message(m.data(), f);
}

void poly_to_message(const Polynomial& f, std::span<std::uint8_t, 32> m) noexcept {
    arith().poly_to_message(f, m.data());
}

}  // namespace korvix::mlkem
