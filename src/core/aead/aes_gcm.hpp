// AES-256-GCM and AES-128-GCM (NIST SP 800-38D): 32- or 16-byte key, 12-byte
// nonce, any associated data, 16-byte tag. Five backends serve both key sizes:
//   Portable  constant time everywhere: bitsliced AES, GHASH from masked
//             integer multiplication; no table indexed by key or data.
//   AesNi     AES-NI + PCLMULQDQ, eight blocks in flight.
//   Vaes256   VAES + VPCLMULQDQ on 256-bit registers (AVX2 encoding, for
//             CPUs without AVX-512 such as AMD Zen 3), sixteen blocks in flight.
//   Vaes512   VAES + VPCLMULQDQ on 512-bit registers (AVX-512 F/VL/BW).
//   ArmV8     64-bit Arm: AESE/AESMC + PMULL (Armv8-A Cryptographic Extension),
//             eight blocks in flight.
// The backend is chosen when the key is set up: the one the AES-GCM dispatch
// (base/dispatch.hpp, aes_gcm.cpp) has in use, from CPUID + XGETBV (x86) or
// the kernel's hardware capabilities (Arm), unless a test forced another.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvix::aead {

enum class GcmBackend : std::uint8_t { Portable, AesNi, Vaes256, Vaes512, ArmV8 };

// Whether this CPU (and OS) can run the backend; Portable always can.
bool backend_available(GcmBackend b) noexcept;
// The fastest available backend (what a key gets unless a test forced one).
GcmBackend best_backend() noexcept;

// Where seal and open write. Cached (the default) suits memory just
// allocated: its first write faults each page in, zeroed and in cache, and
// ordinary stores then hit the cache. Streamed suits a large buffer that is
// already in place (a caller's reused buffer): the VAES-512 backend then
// writes outputs of at least gcm_streaming_threshold() bytes (32 MiB unless
// changed; tests lower it) with non-temporal stores, so lines are not read
// from memory only to be overwritten (a third of the traffic of a large seal
// or open). Other backends, and smaller outputs, write as for Cached.
enum class GcmOutput : std::uint8_t { Cached, Streamed };

std::size_t gcm_streaming_threshold() noexcept;
void set_gcm_streaming_threshold(std::size_t bytes) noexcept;

namespace detail {

struct GcmOps;

// Most blocks GHASH folds with one reduction: the key keeps H^1..H^16.
inline constexpr std::size_t kGcmMaxPowers = 16;

// Everything derived from one key. Field elements of GF(2^128) are kept as
// two 64-bit words {low, high} of the block read as a big-endian 128-bit
// integer (SP 800-38D bit order: the top bit is the coefficient of x^0).
struct GcmKeySchedule {
    // FIPS 197 key expansion: 15 round keys in byte order for AES-256, the
    // first 11 for AES-128.
    std::array<std::array<std::uint8_t, 16>, 15> round_keys;
    // The same round keys in the portable bitsliced layout, 4 blocks wide;
    // the key of round r = 1..13 is stored permuted by ShiftRows^-r.
    std::array<std::array<std::uint64_t, 8>, 15> sliced_keys;
    // h_powers[i] = H^(16 - i) * x^-1, so the slice [16 - n, 16) holds
    // H^n .. H^1 in the order n consecutive blocks are multiplied by.
    std::array<std::array<std::uint64_t, 2>, kGcmMaxPowers> h_powers;
};

}  // namespace detail

// One AES-GCM key of KeyBytes (32: AES-256, 16: AES-128): the key schedule
// and the GHASH key powers are computed once, then used for any number of
// seal and open calls (which never change the object, so one key may serve
// several threads at once).
template <std::size_t KeyBytes>
class AesGcm {
    static_assert(KeyBytes == 16 || KeyBytes == 32);

public:
    // Uses the backend in use (best_backend() unless forced).
    explicit AesGcm(std::span<const std::uint8_t, KeyBytes> key) noexcept;
    // Precondition: backend_available(b).
    AesGcm(std::span<const std::uint8_t, KeyBytes> key, GcmBackend b) noexcept;
    ~AesGcm();  // wipes the round keys and the H powers

    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;
    // Moving copies the key material and wipes the source, which is then
    // only fit for destruction or assignment.
    AesGcm(AesGcm&& other) noexcept;
    AesGcm& operator=(AesGcm&& other) noexcept;

    GcmBackend backend() const noexcept;

    // SP 800-38D limit for the plaintext: 2^39 - 256 bits.
    static constexpr std::uint64_t kMaxPlaintext = (1ull << 36) - 32;

    // GCM-AE. out.size() == in.size(); in and out identical or disjoint.
    // Returns false (writing nothing) if in.size() > kMaxPlaintext or the
    // sizes differ.
    [[nodiscard]] bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::span<std::uint8_t, 16> tag, GcmOutput where = GcmOutput::Cached) const noexcept;

    // GCM-AD. Checks all 16 tag bytes in constant time. On a match returns
    // true with the plaintext in `out`; otherwise (or if the input is too
    // long, or the sizes differ) returns false and `out` holds only zeros.
    [[nodiscard]] bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                            std::span<std::uint8_t> out, GcmOutput where = GcmOutput::Cached) const noexcept;

private:
    void setup(std::span<const std::uint8_t, KeyBytes> key) noexcept;
    void wipe() noexcept;

    const detail::GcmOps* ops_;
    detail::GcmKeySchedule ks_;
};

using Aes256Gcm = AesGcm<32>;
using Aes128Gcm = AesGcm<16>;
extern template class AesGcm<32>;
extern template class AesGcm<16>;

}  // namespace korvix::aead
