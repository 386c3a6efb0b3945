// SHA-512 (FIPS 180-4): one-shot and incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

inline constexpr std::size_t kSha512BlockSize = 128;
inline constexpr std::size_t kSha512DigestSize = 64;

// Compression backends, chosen through the one dispatch shape
// (base/dispatch.hpp, primitive "sha512"): the best this CPU runs, unless
// the test module forces another.
enum class Sha512Backend : std::uint8_t { Portable = 0, Arm = 1 };
bool sha512_backend_available(Sha512Backend b) noexcept;

void sha512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept;

// Incremental SHA-512: update() any number of times, then finish() once.
// Copyable (HMAC keeps the keyed states and copies them per message); the
// destructor wipes the state, which may hold key material.
class Sha512 {
public:
    // On the backend in use when the object is made.
    Sha512() noexcept;
    // On a named backend (tests, benchmarks); portable if the build has none
    // of that name. The caller checks sha512_backend_available() first.
    explicit Sha512(Sha512Backend backend) noexcept;
    Sha512(const Sha512&) = default;
    Sha512& operator=(const Sha512&) = default;
    ~Sha512();

    void update(std::span<const std::uint8_t> data) noexcept;
    // Writes the digest; the object must not be updated afterwards.
    void finish(std::span<std::uint8_t, 64> out) noexcept;

private:
    using CompressFn = void (*)(std::array<std::uint64_t, 8>&, std::span<const std::uint8_t>) noexcept;
    CompressFn compress_;
    std::array<std::uint64_t, 8> state_;
    std::array<std::uint8_t, kSha512BlockSize> buffer_;
    std::uint64_t length_ = 0;  // bytes absorbed so far (2^64 bytes is beyond any input)
};

}  // namespace korvix
