// Chunked encryption (c2sp.org/chunked-encryption): a message cut into 16 KiB
// chunks, each sealed with AES-GCM under one key and the base nonce XOR the
// chunk index; the final chunk is always shorter than 16 KiB (possibly
// empty), which is what marks the end. Cobblestone-128 and -256 are the
// AES-128-GCM and AES-256-GCM instantiations with HKDF-SHA-512 (derive.hpp).
//
// A ChunkKey seals and opens RUNS of consecutive chunks starting at any
// index, so a caller can hand different runs of one message to different
// threads (the key is never changed after construction) or open only the
// chunks a random read touches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "aead/aes_gcm.hpp"
#include "base/result.hpp"

namespace korvix::chunked {

inline constexpr std::size_t kChunkSize = 16384;  // plaintext bytes of every chunk but the last
inline constexpr std::size_t kTagSize = 16;  // AES-GCM tag
inline constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;  // a full chunk as stored
inline constexpr std::size_t kNonceSize = 12;
// Chunk indices are below 2^38: the counter is XORed into the last 5 bytes
// of the base nonce as a 38-bit big-endian integer.
inline constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 38;

// The chunks a run of `plaintext_len` bytes makes: full chunks only when it
// is not final (the length must then be a multiple of kChunkSize), and one
// more, short, chunk when it is.
constexpr std::uint64_t run_chunks(std::uint64_t plaintext_len, bool final) noexcept {
    return plaintext_len / kChunkSize + (final ? 1 : 0);
}

// Sealed size of a run of `plaintext_len` bytes (see run_chunks).
constexpr std::uint64_t sealed_run_size(std::uint64_t plaintext_len, bool final) noexcept {
    return plaintext_len + run_chunks(plaintext_len, final) * kTagSize;
}

// Plaintext size of a sealed run of `sealed_len` bytes, or -1 when no run has
// that size: a non-final run is whole chunks of kSealedChunkSize; a final run
// ends with a chunk of kTagSize to kSealedChunkSize - 1 bytes.
constexpr std::int64_t opened_run_size(std::uint64_t sealed_len, bool final) noexcept {
    const std::uint64_t full = sealed_len / kSealedChunkSize, rest = sealed_len % kSealedChunkSize;
    if (!final) return rest == 0 ? static_cast<std::int64_t>(full * kChunkSize) : -1;
    if (rest < kTagSize) return -1;
    return static_cast<std::int64_t>(full * kChunkSize + rest - kTagSize);
}

// The AEAD key and base nonce of one message (raw mode: what the key
// derivation produces, or what a protocol derives itself). Wiped on destruction.
template <std::size_t KeyBytes>
class ChunkKey {
public:
    ChunkKey(std::span<const std::uint8_t, KeyBytes> aead_key,
             std::span<const std::uint8_t, kNonceSize> base_nonce) noexcept;
    ~ChunkKey();
    ChunkKey(const ChunkKey&) = delete;
    ChunkKey& operator=(const ChunkKey&) = delete;
    ChunkKey(ChunkKey&& other) noexcept;
    ChunkKey& operator=(ChunkKey&&) = delete;

    // Seals `plaintext` as chunks first_index, first_index + 1, ... into `out`
    // (exactly sealed_run_size(plaintext.size(), final) bytes, disjoint from
    // the plaintext). Not final: plaintext.size() must be a multiple of
    // kChunkSize. InvalidParameter (out untouched) for a wrong size or a run
    // that would reach chunk index kMaxChunks.
    [[nodiscard]] Status seal_run(std::uint64_t first_index, std::span<const std::uint8_t> plaintext, bool final,
                                  std::span<std::uint8_t> out,
                                  aead::GcmOutput where = aead::GcmOutput::Cached) const noexcept;

    // Opens the sealed run `in` (chunks first_index, ...) into `out`
    // (exactly opened_run_size(in.size(), final) bytes). AES-GCM reads a
    // ciphertext twice (GHASH, then CTR), so when `in` may change meanwhile
    // (a caller's mutable buffer: `stable_input` false) each chunk is first
    // copied into its place in `out` (its tag onto the stack) and opened
    // there. `in` and `out` may also start at the same address (in place;
    // copied first whatever `stable_input` says): chunk i moves down by
    // i * kTagSize. Otherwise they must be disjoint. A Decryption error when
    // any chunk fails, with all of `out` zeroed; InvalidParameter (out
    // untouched) for sizes no run has or an index past the limit.
    [[nodiscard]] Status open_run(std::uint64_t first_index, std::span<const std::uint8_t> in, bool final,
                                  std::span<std::uint8_t> out, bool stable_input = true,
                                  aead::GcmOutput where = aead::GcmOutput::Cached) const noexcept;

private:
    // base nonce XOR index as a big-endian integer (index < kMaxChunks).
    std::array<std::uint8_t, kNonceSize> nonce_for(std::uint64_t index) const noexcept;

    aead::AesGcm<KeyBytes> aead_;
    std::array<std::uint8_t, kNonceSize> base_nonce_;
};

extern template class ChunkKey<16>;
extern template class ChunkKey<32>;

}  // namespace korvix::chunked
