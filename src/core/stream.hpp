// The chunked stream format and its two engine objects.
//
// On the wire: header, data frames for chunk indices 0, 1, 2, ... and the EOF
// marker at the index after the last data chunk.
//   header  capsule (768/1088/1568) || base nonce (12) || chunk size (u32 BE)
//   frame   L (u32 BE) || ciphertext (L bytes) || tag (16)
//   EOF     a frame with L = 0: four zero bytes || tag of the empty plaintext
// Chunk i is sealed with AES-256-GCM under the ML-KEM shared secret, nonce
// i (u32 BE) || base nonce bytes 4..11, and associated data i (u32 BE).
// The chunk size (the largest plaintext of one chunk) is 1 to 16 MiB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "base/result.hpp"
#include "mlkem/params.hpp"

namespace korvix {

inline constexpr std::uint32_t kMaxChunkSize = 16u << 20;  // MAX_CHUNK_SIZE: keeps L within u32
inline constexpr std::size_t kStreamHeaderExtra = 12 + 4;  // base nonce, chunk size
inline constexpr std::size_t kStreamTagSize = 16;
inline constexpr std::size_t kFrameOverhead = 4 + kStreamTagSize;  // length field, tag
inline constexpr std::size_t kEofMarkerSize = kFrameOverhead;

constexpr std::size_t stream_header_size(SecurityLevel level) noexcept {
    return capsule_size(level) + kStreamHeaderExtra;
}

// The three fields of a header, viewed in the caller's buffer.
struct StreamHeaderView {
    std::span<const std::uint8_t> capsule;
    std::span<const std::uint8_t, 12> base_nonce;
    std::uint32_t chunk_size;  // as written: not validated here
};

// Writes capsule || base nonce || chunk size (u32 BE). Precondition:
// out.size() == capsule.size() + kStreamHeaderExtra; the capsule may already
// sit at the start of `out`. The chunk size is written unchecked.
void write_stream_header(std::span<const std::uint8_t> capsule, std::span<const std::uint8_t, 12> base_nonce,
                         std::uint32_t chunk_size, std::span<std::uint8_t> out) noexcept;

// Splits the first stream_header_size(level) bytes of `header`; anything after
// them is ignored. Fails with "stream header too short for the given security
// level" if there are fewer.
[[nodiscard]] Result<StreamHeaderView> split_stream_header(std::span<const std::uint8_t> header,
                                                           SecurityLevel level) noexcept;

namespace detail {

// What both directions keep: the keyed cipher, the base nonce and the two
// counters, plus sealing and opening under the nonce and associated data of
// one chunk index.
class ChunkCipher {
public:
    ChunkCipher(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> base_nonce,
                std::uint32_t chunk_size) noexcept;

    [[nodiscard]] bool seal(std::uint32_t index, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::span<std::uint8_t, 16> tag) const noexcept;
    [[nodiscard]] bool open(std::uint32_t index, std::span<const std::uint8_t> in,
                            std::span<const std::uint8_t, 16> tag, std::span<std::uint8_t> out) const noexcept;

    aead::Aes256Gcm cipher;
    std::array<std::uint8_t, 12> base_nonce;
    std::uint32_t chunk_size;
    std::uint32_t chunk_index = 0;
};

}  // namespace detail

// The writing side: seals chunks into frames, strictly in index order.
// One owner at a time; movable, not copyable.
class StreamEncryptor {
public:
    // Keys the cipher once from the 32-byte shared secret (the caller keeps
    // and wipes its copy). Fails with "chunk_size must be at least 1 byte" or
    // "chunk_size exceeds the 16 MiB safety cap".
    [[nodiscard]] static Result<StreamEncryptor> create(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t, 12> base_nonce,
                                                        std::uint32_t chunk_size) noexcept;

    // The frame length for a plaintext of `plaintext_len` bytes (len + 20), or
    // the error encrypt_chunk gives for that length.
    [[nodiscard]] Result<std::size_t> frame_size(std::size_t plaintext_len) const noexcept;

    // Seals the next chunk into `frame_out`, which must be exactly
    // frame_size(plaintext.size()) bytes, and advances the chunk index.
    // Errors leave the object as it was: "plaintext chunk must not be empty
    // (an empty frame is the EOF marker)", "plaintext exceeds configured
    // chunk_size", or, at chunk index 2^32 - 1, the counter-overflow fault
    // (the chunk is sealed, but `frame_out` is then zeroed).
    [[nodiscard]] Status encrypt_chunk(std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> frame_out) noexcept;
    // The same, returning the frame in a new buffer.
    [[nodiscard]] Result<std::vector<std::uint8_t>> encrypt_chunk(std::span<const std::uint8_t> plaintext) noexcept;

    // Writes the 20-byte EOF marker for the current index (which does not
    // advance) and ends the object's use. It fails only if the cipher refuses
    // the empty plaintext, which it never does.
    [[nodiscard]] Status finalize(std::span<std::uint8_t, kEofMarkerSize> marker_out) && noexcept;

    std::uint32_t chunk_index() const noexcept { return c_.chunk_index; }  // data frames so far
    std::uint32_t chunk_size() const noexcept { return c_.chunk_size; }
    std::span<const std::uint8_t, 12> base_nonce() const noexcept { return c_.base_nonce; }

private:
    friend struct StreamTestAccess;  // tests move the index near its limit
    explicit StreamEncryptor(detail::ChunkCipher&& c) noexcept : c_(std::move(c)) {}
    detail::ChunkCipher c_;
};

// The reading side: opens frames strictly in index order, verifies the EOF
// marker once and refuses anything after it. It does not parse frames: the
// caller passes each frame's ciphertext and tag. One owner at a time; movable.
class StreamDecryptor {
public:
    // Fails with "chunk_size must be 1..=16 MiB".
    [[nodiscard]] static Result<StreamDecryptor> create(std::span<const std::uint8_t, 32> key,
                                                        std::span<const std::uint8_t, 12> base_nonce,
                                                        std::uint32_t chunk_size) noexcept;

    // The plaintext length of a ciphertext of `ciphertext_len` bytes (the same),
    // or "ciphertext exceeds configured chunk_size", the first error
    // decrypt_chunk gives for that length.
    [[nodiscard]] Result<std::size_t> plaintext_size(std::size_t ciphertext_len) const noexcept;

    // Opens the chunk at the current index into `plaintext_out` (exactly
    // ciphertext.size() bytes) and advances. Checks, in order: "ciphertext
    // exceeds configured chunk_size"; Decryption after the EOF marker;
    // Decryption on a tag mismatch (`plaintext_out` zeroed); at index 2^32 - 1
    // the counter-overflow fault (`plaintext_out` zeroed). Every failure leaves
    // the object as it was.
    [[nodiscard]] Status decrypt_chunk(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
                                       std::span<std::uint8_t> plaintext_out) noexcept;
    // The same, returning the plaintext in a new buffer.
    [[nodiscard]] Result<std::vector<std::uint8_t>> decrypt_chunk(std::span<const std::uint8_t> ciphertext,
                                                                  std::span<const std::uint8_t, 16> tag) noexcept;

    // Opens the chunk at `index` into `plaintext_out` (exactly ciphertext.size()
    // bytes) whatever the current index, for a reader that seeks: an empty
    // ciphertext checks the tag of an EOF marker at `index`. The object is left
    // as it was, and the caller is the one to know which index a frame holds.
    // Checks, in order: "ciphertext exceeds configured chunk_size"; Decryption
    // on a tag mismatch (`plaintext_out` zeroed); a data chunk at index
    // 2^32 - 1, the counter-overflow fault (`plaintext_out` zeroed).
    [[nodiscard]] Status decrypt_chunk_at(std::uint32_t index, std::span<const std::uint8_t> ciphertext,
                                          std::span<const std::uint8_t, 16> tag,
                                          std::span<std::uint8_t> plaintext_out) const noexcept;

    // Verifies the EOF marker's tag at the current index: Decryption if the
    // marker was already seen or the tag does not match (object unchanged).
    // On success sets eof_seen and advances, except at index 2^32 - 1, where
    // eof_seen is set and the counter-overflow fault is returned.
    [[nodiscard]] Status process_eof(std::span<const std::uint8_t, 16> tag) noexcept;

    std::uint32_t chunk_index() const noexcept { return c_.chunk_index; }  // chunks verified, EOF included
    std::uint32_t chunk_size() const noexcept { return c_.chunk_size; }
    bool eof_seen() const noexcept { return eof_seen_; }

private:
    friend struct StreamTestAccess;
    explicit StreamDecryptor(detail::ChunkCipher&& c) noexcept : c_(std::move(c)) {}
    detail::ChunkCipher c_;
    bool eof_seen_ = false;
};

}  // namespace korvix
