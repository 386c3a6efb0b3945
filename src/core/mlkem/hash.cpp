/*
 * Hashes into a local 64-byte buffer, then copies each half out, so the two outputs need not be
 * adjacent in memory.
 */
#include "mlkem/hash.hpp"

#include <algorithm>

#include "base/secure.hpp"
#include "keccak/sha3.hpp"

namespace korvix {

void hash_g(std::span<const std::uint8_t> c, std::span<std::uint8_t, 32> first,
            std::span<std::uint8_t, 32> second) noexcept {
    SecretArray<64> g;
    sha3_512(c, g.span());
    std::copy_n(g.data(), 32, first.data());
    std::copy_n(g.data() + 32, 32, second.data());
}

}  // namespace korvix
