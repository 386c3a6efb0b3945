// SHA3-256 and SHA3-512 (FIPS 202, section 6.1). SHAKE128 and SHAKE256 run
// on the multi-way sponges (shake_multi.hpp) or a lane of the samplers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keccak/keccak.hpp"

namespace korvix {

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept;

// Incremental SHA3-256: update() any number of times, then finish() once.
// The destructor wipes the state (it may hold key material, as in HMAC).
class Sha3_256 {
public:
    static constexpr std::size_t kBlockSize = kSha3_256Rate;
    static constexpr std::size_t kDigestSize = 32;

    Sha3_256() noexcept = default;
    Sha3_256(const Sha3_256&) = default;
    Sha3_256& operator=(const Sha3_256&) = default;
    ~Sha3_256();

    void update(std::span<const std::uint8_t> data) noexcept;
    // Writes the digest; the object must not be used afterwards.
    void finish(std::span<std::uint8_t, 32> out) noexcept;

private:
    KeccakState state_{};
};

}  // namespace korvix
