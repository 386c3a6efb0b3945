// The payload of an age file (c2sp.org/age), many chunks per call, and the
// check of the header's MAC.
//
// The payload key is HKDF-SHA-256(ikm = file key, salt = 16-byte payload
// nonce, info = "payload"), 32 bytes. The plaintext is cut into 64 KiB
// chunks, each sealed with ChaCha20-Poly1305 (RFC 8439) under that key, empty
// associated data and the 12-byte nonce
//   chunk counter (11 bytes, big-endian, from 0) || final flag (1 byte)
// where the flag is 1 for the last chunk only. Every chunk but the last holds
// exactly 64 KiB; the last holds 1 to 64 KiB, or nothing when the whole
// payload is empty. A sealed chunk is its ciphertext followed by the tag.
//
// AgePayload keeps the counter, so runs of chunks are sealed or opened one
// call after another, in order. Which full-size chunk is the last one cannot
// be told from its length: open() opens full chunks as inner ones and stops at
// the first that fails, which the caller then tries as the final chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aead/chacha20poly1305.hpp"
#include "base/result.hpp"

namespace korvix {

inline constexpr std::size_t kAgeChunkSize = std::size_t{64} << 10;
inline constexpr std::size_t kAgeTagSize = 16;
inline constexpr std::size_t kAgeSealedChunkSize = kAgeChunkSize + kAgeTagSize;
inline constexpr std::size_t kAgeFileKeySize = 16;
inline constexpr std::size_t kAgePayloadNonceSize = 16;
inline constexpr std::size_t kAgeHeaderMacSize = 32;

// The chunks that hold `plaintext_len` bytes: whole chunks only when the run
// is not final; when it is, one more for a partial rest, and at least one.
constexpr std::size_t age_chunk_count(std::size_t plaintext_len, bool final) noexcept {
    const std::size_t whole = plaintext_len / kAgeChunkSize;
    if (!final) return whole;
    const std::size_t chunks = whole + (plaintext_len % kAgeChunkSize != 0);
    return chunks == 0 ? 1 : chunks;
}

// The sealed size of a run: the plaintext and a tag per chunk.
constexpr std::size_t age_sealed_size(std::size_t plaintext_len, bool final) noexcept {
    return plaintext_len + age_chunk_count(plaintext_len, final) * kAgeTagSize;
}

// Whether `mac` is the MAC of `header` (everything up to and including its
// "---"): HMAC-SHA-256 under HKDF-SHA-256(ikm = file key, salt = empty,
// info = "header"), compared in constant time.
[[nodiscard]] bool age_header_mac_matches(std::span<const std::uint8_t, kAgeFileKeySize> file_key,
                                          std::span<const std::uint8_t> header,
                                          std::span<const std::uint8_t, kAgeHeaderMacSize> mac) noexcept;

// The payload key and the chunk counter of one age file, in either
// direction. Not movable (the cipher is not); the key is wiped when the
// object goes. One owner at a time.
class AgePayload {
public:
    // Derives the payload key once.
    AgePayload(std::span<const std::uint8_t, kAgeFileKeySize> file_key,
               std::span<const std::uint8_t, kAgePayloadNonceSize> nonce) noexcept;

    // Seals `plaintext` as the next chunks into `out`, which must be exactly
    // age_sealed_size(plaintext.size(), final) bytes. Not final: the plaintext
    // must be whole chunks (none is allowed). Final: the last chunk (full,
    // partial, or the empty chunk of an empty run) carries the final flag and
    // the payload ends. Refusals (InvalidParameter, nothing written, counter
    // unchanged): a wrong `out` size, a non-final run that is not whole
    // chunks, a payload that has ended; the counter-overflow fault.
    [[nodiscard]] Status seal(std::span<const std::uint8_t> plaintext, bool final,
                              std::span<std::uint8_t> out) noexcept;

    // Opens `input`, whole sealed chunks, as inner (not final) chunks into
    // `out` (exactly 64 KiB per chunk), and returns how many opened: all, or
    // those before the first that fails, whose plaintext and everything after
    // it in `out` is then zeroed. The counter advances by the chunks opened.
    // Refusals (InvalidParameter, `out` zeroed): `input` that is not whole
    // sealed chunks, a wrong `out` size, a payload that has ended.
    [[nodiscard]] Result<std::size_t> open(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;

    // Opens `input` (a tag and 0 to 64 KiB) as the final chunk into `out`
    // (exactly input.size() - 16 bytes); the payload then ends. Decryption
    // (`out` zeroed, counter unchanged) when it does not open; refusals as
    // for open().
    [[nodiscard]] Status open_final(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) noexcept;

    std::uint64_t counter() const noexcept { return counter_; }  // chunks sealed or opened
    bool ended() const noexcept { return ended_; }  // the final chunk was sealed or opened

private:
    aead::ChaCha20Poly1305 cipher_;
    std::uint64_t counter_ = 0;
    bool ended_ = false;
};

}  // namespace korvix
