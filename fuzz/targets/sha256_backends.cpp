// SHA-256 (FIPS 180-4), HMAC-SHA-256 and HKDF-SHA-256 on every compression
// backend this CPU has (portable, SHA-NI): the checks of sha2_checks.hpp.
//   piece size (2), key length (1), key, output length (2, modulo 8161), message (the rest)
#include "sha2/hmac_sha256.hpp"
#include "sha2/sha256.hpp"
#include "sha2_checks.hpp"

namespace {

struct Sha256Traits {
    using Hash = korvix::Sha256;
    using Backend = korvix::Sha256Backend;
    static constexpr std::size_t kBlock = korvix::kSha256BlockSize;
    static constexpr std::size_t kDigest = korvix::kSha256DigestSize;
    static constexpr std::size_t kMaxLength = korvix::kHkdfSha256MaxLength;
    static constexpr std::array<Backend, 2> kBackends = {Backend::Portable, Backend::ShaNi};
    static constexpr bool kAnyLengthPrk = false;  // the PRK is exactly one digest
    static constexpr auto available = korvix::sha256_backend_available;
    static constexpr auto hmac = korvix::hmac_sha256;
    static constexpr auto hkdf = korvix::hkdf_sha256;
    static void extract(korvix::fuzz::Bytes salt, korvix::fuzz::Bytes ikm, std::span<std::uint8_t, 32> prk) {
        korvix::hkdf_sha256_extract(salt, ikm, prk);
    }
    static korvix::Status expand(std::span<const std::uint8_t, 32> prk, korvix::fuzz::Bytes info,
                                 std::span<std::uint8_t> okm) {
        return korvix::hkdf_sha256_expand(prk, info, okm);
    }
};

}  // namespace

// Several blocks, every tail, keys around the block size.
KORVIX_FUZZ_TARGET(sha256_backends, 1024) { korvix::fuzz::Sha2Checks<Sha256Traits>::run(data); }
