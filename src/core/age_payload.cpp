#include "age_payload.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ct.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"
#include "sha2/hmac_sha256.hpp"

namespace korvix {

namespace {

constexpr const char* kOutSize = "output buffer has the wrong size";
constexpr const char* kNotWhole = "an inner run of age payload chunks must be whole 64 KiB chunks";
constexpr const char* kEnded = "the age payload has already ended";
constexpr const char* kFinalSize = "a final age payload chunk is a tag and at most 64 KiB";
constexpr const char* kCounterOverflow = "the age payload chunk counter is exhausted";

constexpr std::uint8_t kInfo[] = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};

// The payload key, derived in a buffer wiped when the temporary goes.
struct PayloadKey {
    SecretArray<32> key;
    PayloadKey(std::span<const std::uint8_t, kAgeFileKeySize> file_key,
               std::span<const std::uint8_t, kAgePayloadNonceSize> nonce) noexcept {
        // 32 bytes never exceed HKDF's limit, the only way expand fails.
        (void)hkdf_sha256(file_key, nonce, kInfo, key.span());
    }
};

// The 12-byte STREAM nonce: an 11-byte big-endian counter (the top three
// bytes stay zero: the counter is 64 bits) and the final flag.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool final) noexcept {
    std::array<std::uint8_t, 12> nonce{};
    store_be64(nonce.data() + 3, counter);
    nonce[11] = final ? 1 : 0;
    return nonce;
}

// Whether `chunks` more chunks fit below the counter's limit.
bool counter_room(std::uint64_t counter, std::size_t chunks) noexcept {
    return chunks <= std::numeric_limits<std::uint64_t>::max() - counter;
}

}  // namespace

bool age_header_mac_matches(std::span<const std::uint8_t, kAgeFileKeySize> file_key,
                            std::span<const std::uint8_t> header,
                            std::span<const std::uint8_t, kAgeHeaderMacSize> mac) noexcept {
    constexpr std::uint8_t kHeaderInfo[] = {'h', 'e', 'a', 'd', 'e', 'r'};
    SecretArray<32> mac_key;
    std::array<std::uint8_t, kAgeHeaderMacSize> expected;
    // 32 bytes never exceed HKDF's limit, the only way expand fails.
    (void)hkdf_sha256(file_key, {}, kHeaderInfo, mac_key.span());
    hmac_sha256(mac_key.span(), header, expected);
    std::uint8_t equal = ct::ct_eq(expected, mac);
    ct::declassify(&equal, sizeof equal);  // the verdict is the caller's to know
    return equal == 1;
}

AgePayload::AgePayload(std::span<const std::uint8_t, kAgeFileKeySize> file_key,
                       std::span<const std::uint8_t, kAgePayloadNonceSize> nonce) noexcept
    : cipher_(PayloadKey(file_key, nonce).key.span()) {}

Status AgePayload::seal(std::span<const std::uint8_t> plaintext, bool final, std::span<std::uint8_t> out) noexcept {
    if (ended_) return invalid_parameter(kEnded);
    if (!final && plaintext.size() % kAgeChunkSize != 0) return invalid_parameter(kNotWhole);
    if (out.size() != age_sealed_size(plaintext.size(), final)) return invalid_parameter(kOutSize);
    const std::size_t chunks = age_chunk_count(plaintext.size(), final);
    if (!counter_room(counter_, chunks)) return internal_fault(kCounterOverflow);
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto in =
            plaintext.subspan(i * kAgeChunkSize).first(std::min(kAgeChunkSize, plaintext.size() - i * kAgeChunkSize));
        const auto sealed = out.subspan(i * kAgeSealedChunkSize, in.size() + kAgeTagSize);
        const auto nonce = chunk_nonce(counter_ + i, final && i + 1 == chunks);
        // Sizes are checked above and a chunk is far below the cipher's limit.
        (void)cipher_.seal(nonce, {}, in, sealed.first(in.size()), sealed.subspan(in.size()).first<kAgeTagSize>());
    }
    counter_ += chunks;
    ended_ = final;
    return Ok{};
}

Result<std::size_t> AgePayload::open(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept {
    const std::size_t chunks = input.size() / kAgeSealedChunkSize;
    const char* refusal = ended_                                    ? kEnded
                          : input.size() % kAgeSealedChunkSize != 0 ? kNotWhole
                          : out.size() != chunks * kAgeChunkSize    ? kOutSize
                                                                    : nullptr;
    if (refusal != nullptr) {
        secure_wipe(out);
        return invalid_parameter(refusal);
    }
    if (!counter_room(counter_, chunks)) {
        secure_wipe(out);
        return internal_fault(kCounterOverflow);
    }
    std::size_t opened = 0;
    for (; opened < chunks; ++opened) {
        const auto sealed = input.subspan(opened * kAgeSealedChunkSize, kAgeSealedChunkSize);
        const auto nonce = chunk_nonce(counter_ + opened, false);
        if (!cipher_.open(nonce, {}, sealed.first(kAgeChunkSize), sealed.subspan(kAgeChunkSize).first<kAgeTagSize>(),
                          out.subspan(opened * kAgeChunkSize, kAgeChunkSize))) {
            secure_wipe(out.subspan(opened * kAgeChunkSize));
            break;
        }
    }
    counter_ += opened;
    return opened;
}

Status AgePayload::open_final(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept {
    const char* refusal = ended_                                                             ? kEnded
                          : input.size() < kAgeTagSize || input.size() > kAgeSealedChunkSize ? kFinalSize
                          : out.size() != input.size() - kAgeTagSize                         ? kOutSize
                                                                                             : nullptr;
    if (refusal != nullptr) {
        secure_wipe(out);
        return invalid_parameter(refusal);
    }
    if (!counter_room(counter_, 1)) {
        secure_wipe(out);
        return internal_fault(kCounterOverflow);
    }
    const auto nonce = chunk_nonce(counter_, true);
    const std::size_t n = out.size();
    if (!cipher_.open(nonce, {}, input.first(n), input.subspan(n).first<kAgeTagSize>(), out)) {
        return decryption_error("age payload chunk fails authentication");
    }
    counter_ += 1;
    ended_ = true;
    return Ok{};
}

}  // namespace korvix
