// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 (FIPS 202, section 6).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keccak/keccak.hpp"

namespace korvix {

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept;
void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept;
// SHAKE256 with out.size() bytes of output.
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept;

// Incremental SHA3-256: update() any number of times, then finish() once.
// The destructor wipes the state (it may hold key material, as in HMAC).
class Sha3_256 {
public:
    static constexpr std::size_t kBlockSize = 136;  // the rate, 1088 bits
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

// Incremental SHAKE128: absorb() the input pieces, finalize() once, then
// read() the output stream in pieces of any size. opos is the position in
// the current output block; 0 means a permutation is due before the next
// byte. Reads of any sizes concatenate to the one-shot output.
class XofReader {
public:
    static constexpr std::size_t kRate = 168;  // SHAKE128 rate, 1344 bits

    XofReader() noexcept = default;
    XofReader(const XofReader&) = delete;
    XofReader& operator=(const XofReader&) = delete;
    ~XofReader();

    void absorb(std::span<const std::uint8_t> data) noexcept;
    void finalize() noexcept;
    void read(std::span<std::uint8_t> out) noexcept;

    // The next kRate bytes, as read() gives them; when opos is 0 (right after
    // finalize() or after reads of whole blocks) this is one permutation and
    // one copy of the block.
    void read_block(std::span<std::uint8_t, kRate> out) noexcept;

private:
    KeccakState state_{};
    std::size_t opos_ = 0;
};

}  // namespace korvix
