// SHA-512 (FIPS 180-4), HMAC-SHA-512 and HKDF-SHA-512 on every compression
// backend this CPU has (portable, Armv8.2 SHA512): the checks of
// sha2_checks.hpp, and the expand step straight from a key of any length
// (chunked encryption's way).
//   piece size (2), key length (1), key, output length (2, modulo 16321), message (the rest)
#include "sha2/hmac_sha512.hpp"
#include "sha2/sha512.hpp"
#include "sha2_checks.hpp"

namespace {

struct Sha512Traits {
    using Hash = korvix::Sha512;
    using Backend = korvix::Sha512Backend;
    static constexpr std::size_t kBlock = korvix::kSha512BlockSize;
    static constexpr std::size_t kDigest = korvix::kSha512DigestSize;
    static constexpr std::size_t kMaxLength = korvix::kHkdfSha512MaxLength;
    static constexpr std::array<Backend, 2> kBackends = {Backend::Portable, Backend::Arm};
    static constexpr bool kAnyLengthPrk = true;
    static constexpr auto available = korvix::sha512_backend_available;
    static constexpr auto hmac = korvix::hmac_sha512;
    static constexpr auto hkdf = korvix::hkdf_sha512;
    static void extract(korvix::fuzz::Bytes salt, korvix::fuzz::Bytes ikm, std::span<std::uint8_t, 64> prk) {
        korvix::hkdf_sha512_extract(salt, ikm, prk);
    }
    static korvix::Status expand(korvix::fuzz::Bytes prk, korvix::fuzz::Bytes info, std::span<std::uint8_t> okm) {
        return korvix::hkdf_sha512_expand(prk, info, okm);
    }
};

}  // namespace

// Several blocks, every tail, keys around the block size.
KORVIX_FUZZ_TARGET(sha512_backends, 2048) { korvix::fuzz::Sha2Checks<Sha512Traits>::run(data); }
