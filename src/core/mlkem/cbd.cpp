#include "mlkem/cbd.hpp"

#include "mlkem/arith.hpp"

namespace korvix::mlkem {
namespace {

// (a - b) mod q for 0 <= a, b <= 3, branch-free.
inline FieldElement small_diff(std::uint32_t a, std::uint32_t b) noexcept {
    return field_sub(static_cast<FieldElement>(a), static_cast<FieldElement>(b));
}

}  // namespace

namespace detail::portable {

// eta = 2: every 32-bit word (4 bytes) gives 8 coefficients. Adding the even
// bits to the odd bits leaves the sum of each bit pair in a 2-bit field;
// coefficient k is field 2k minus field 2k + 1.
void cbd_eta2(const std::uint8_t* b, Polynomial& f) noexcept {
    for (std::size_t w = 0; w < 32; ++w) {
        const std::uint32_t x = std::uint32_t{b[4 * w]} | (std::uint32_t{b[4 * w + 1]} << 8) |
                                (std::uint32_t{b[4 * w + 2]} << 16) | (std::uint32_t{b[4 * w + 3]} << 24);
        const std::uint32_t t = (x & 0x55555555u) + ((x >> 1) & 0x55555555u);
        for (std::size_t k = 0; k < 8; ++k) {
            f.c[8 * w + k] = small_diff((t >> (4 * k)) & 3u, (t >> (4 * k + 2)) & 3u);
        }
    }
}

// eta = 3: every 24 bits (3 bytes) give 4 coefficients; the three bits of
// each 3-bit field are summed in place, coefficient k is field 2k minus
// field 2k + 1.
void cbd_eta3(const std::uint8_t* b, Polynomial& f) noexcept {
    for (std::size_t w = 0; w < 64; ++w) {
        const std::uint32_t x =
            std::uint32_t{b[3 * w]} | (std::uint32_t{b[3 * w + 1]} << 8) | (std::uint32_t{b[3 * w + 2]} << 16);
        const std::uint32_t t = (x & 0x249249u) + ((x >> 1) & 0x249249u) + ((x >> 2) & 0x249249u);
        for (std::size_t k = 0; k < 4; ++k) {
            f.c[4 * w + k] = small_diff((t >> (6 * k)) & 7u, (t >> (6 * k + 3)) & 7u);
        }
    }
}

}  // namespace detail::portable

void cbd_eta2(std::span<const std::uint8_t, 128> b, Polynomial& f) noexcept { arith().cbd_eta2(b.data(), f); }
void cbd_eta3(std::span<const std::uint8_t, 192> b, Polynomial& f) noexcept { arith().cbd_eta3(b.data(), f); }

}  // namespace korvix::mlkem
