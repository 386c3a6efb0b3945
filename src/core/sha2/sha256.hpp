// SHA-256 (FIPS 180-4): one-shot and incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix {

inline constexpr std::size_t kSha256BlockSize = 64;
inline constexpr std::size_t kSha256DigestSize = 32;

// Compression backends, chosen through the one dispatch shape
// (base/dispatch.hpp, primitive "sha256"): the best this CPU runs, unless
// the test module forces another.
enum class Sha256Backend : std::uint8_t { Portable = 0, ShaNi = 1 };
bool sha256_backend_available(Sha256Backend b) noexcept;

void sha256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept;

// Incremental SHA-256: update() any number of times, then finish() once.
// Copyable (HMAC keeps the keyed states and copies them per message); the
// destructor wipes the state, which may hold key material.
class Sha256 {
public:
    // On the backend in use when the object is made.
    Sha256() noexcept;
    // On a named backend (tests, benchmarks); portable if the build has none
    // of that name. The caller checks sha256_backend_available() first.
    explicit Sha256(Sha256Backend backend) noexcept;
    Sha256(const Sha256&) = default;
    Sha256& operator=(const Sha256&) = default;
    ~Sha256();

    void update(std::span<const std::uint8_t> data) noexcept;
    // Writes the digest; the object must not be updated afterwards.
    void finish(std::span<std::uint8_t, 32> out) noexcept;

private:
    using CompressFn = void (*)(std::array<std::uint32_t, 8>&, std::span<const std::uint8_t>) noexcept;
    CompressFn compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, kSha256BlockSize> buffer_;
    std::uint64_t length_ = 0;  // bytes absorbed so far
};

}  // namespace korvix
