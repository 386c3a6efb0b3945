// SHA3-256 and SHA3-512 on top of the sponge (FIPS 202, section 6.1).
#include "keccak/sha3.hpp"

#include "base/secure.hpp"
#include "keccak/keccak_multi.hpp"  // kKeccakStackSpill

namespace korvix {
namespace {

// Shared by both digest sizes, which differ only in rate and output length.
void hash_oneshot(std::span<const std::uint8_t> in, std::size_t rate, std::uint8_t domain,
                  std::span<std::uint8_t> out) noexcept {
    Wiped<KeccakState> s;  // the input may be secret (seeds, keys)
    sponge_absorb(s.v, rate, in);
    // Padding closes the message, so this must follow the whole input and precede the squeeze.
    sponge_finalize(s.v, rate, domain);
    sponge_squeeze(s.v, rate, out);
    // Clears what the permutation calls spilled below this frame; s is separate and lives until
    // the return.
    wipe_stack_below<kKeccakStackSpill>();
}

}  // namespace

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
    hash_oneshot(in, kSha3_256Rate, kSha3DomainByte, out);
}

void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept {
    hash_oneshot(in, kSha3_512Rate, kSha3DomainByte, out);
}

Sha3_256::~Sha3_256() {
    secure_wipe(&state_, sizeof state_);
    // update() and finish() leave their stack spills in place, so they are cleared here, once per
    // object.
    wipe_stack_below<kKeccakStackSpill>();
}

void Sha3_256::update(std::span<const std::uint8_t> data) noexcept { sponge_absorb(state_, kBlockSize, data); }

// Pads the state in place without resetting it, so a later update() or finish() would not start a
// fresh hash; copy the object first to keep a running prefix.
void Sha3_256::finish(std::span<std::uint8_t, 32> out) noexcept {
    sponge_finalize(state_, kBlockSize, kSha3DomainByte);
    sponge_squeeze(state_, kBlockSize, out);
}

}  // namespace korvix
