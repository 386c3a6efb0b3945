#include "mlkem/hash.hpp"

#include <algorithm>
#include <array>

#include "base/secure.hpp"
#include "keccak/keccak.hpp"
#include "keccak/keccak_x4.hpp"
#include "keccak/sha3.hpp"

namespace korvix {
namespace {

constexpr std::size_t kShake256Rate = 136;
constexpr std::uint8_t kShakeDomain = 0x1F;

// SHAKE256 over two pieces; the state is wiped (z, s and r are secret).
void shake256_two(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                  std::span<std::uint8_t> out) noexcept {
    KeccakState s;
    sponge_absorb(s, kShake256Rate, a);
    sponge_absorb(s, kShake256Rate, b);
    sponge_finalize(s, kShake256Rate, kShakeDomain);
    sponge_squeeze(s, kShake256Rate, out);
    secure_wipe(s.lanes.data(), sizeof s.lanes);
    wipe_stack_below<kKeccakStackSpill>();
}

}  // namespace

void hash_h(std::span<const std::uint8_t> s, std::span<std::uint8_t, 32> out) noexcept {
    sha3_256(s, out);
}

void hash_g(std::span<const std::uint8_t> c, std::span<std::uint8_t, 32> first,
            std::span<std::uint8_t, 32> second) noexcept {
    SecretArray<64> g;
    sha3_512(c, g.span());
    std::copy_n(g.data(), 32, first.data());
    std::copy_n(g.data() + 32, 32, second.data());
}

void hash_j(std::span<const std::uint8_t, 32> z, std::span<const std::uint8_t> c,
            std::span<std::uint8_t, 32> out) noexcept {
    shake256_two(z, c, out);
}

void prf(std::span<const std::uint8_t, 32> s, std::uint8_t b, std::span<std::uint8_t> out) noexcept {
    const std::array<std::uint8_t, 1> n{b};
    shake256_two(s, n, out);
}

}  // namespace korvix
