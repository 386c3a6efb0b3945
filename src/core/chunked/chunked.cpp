// Runs of chunks for chunked encryption (c2sp.org/chunked-encryption,
// "Message chunking" and "AEAD usage"); see chunked.hpp.
#include "chunked/chunked.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/secure.hpp"

namespace korvix::chunked {

template <std::size_t KeyBytes>
ChunkKey<KeyBytes>::ChunkKey(std::span<const std::uint8_t, KeyBytes> aead_key,
                             std::span<const std::uint8_t, kNonceSize> base_nonce) noexcept
    : aead_(aead_key) {
    std::copy(base_nonce.begin(), base_nonce.end(), base_nonce_.begin());
}

template <std::size_t KeyBytes>
ChunkKey<KeyBytes>::~ChunkKey() {
    secure_wipe(base_nonce_.data(), base_nonce_.size());  // aead_ wipes itself
}

template <std::size_t KeyBytes>
ChunkKey<KeyBytes>::ChunkKey(ChunkKey&& other) noexcept
    : aead_(std::move(other.aead_)), base_nonce_(other.base_nonce_) {
    secure_wipe(other.base_nonce_.data(), other.base_nonce_.size());
}

template <std::size_t KeyBytes>
std::array<std::uint8_t, kNonceSize> ChunkKey<KeyBytes>::nonce_for(std::uint64_t index) const noexcept {
    std::array<std::uint8_t, kNonceSize> nonce = base_nonce_;
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[kNonceSize - 1 - i] = static_cast<std::uint8_t>(nonce[kNonceSize - 1 - i] ^ (index >> (8 * i)));
    }
    return nonce;
}

namespace {

// Chunks first_index .. first_index + chunks - 1 all lie below the limit.
bool indices_fit(std::uint64_t first_index, std::uint64_t chunks) noexcept {
    return first_index <= kMaxChunks && chunks <= kMaxChunks - first_index;
}

}  // namespace

template <std::size_t KeyBytes>
Status ChunkKey<KeyBytes>::seal_run(std::uint64_t first_index, std::span<const std::uint8_t> plaintext, bool final,
                                    std::span<std::uint8_t> out, aead::GcmOutput where) const noexcept {
    const std::uint64_t n = plaintext.size();
    if (!final && n % kChunkSize != 0) return invalid_parameter("a run that is not final holds whole chunks only");
    if (out.size() != sealed_run_size(n, final))
        return invalid_parameter("the output of a sealed run has the wrong size");
    const std::uint64_t chunks = run_chunks(n, final);
    if (!indices_fit(first_index, chunks)) return invalid_parameter("the message is longer than 2^38 chunks");
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, n - i * kChunkSize));
        const auto nonce = nonce_for(first_index + i);
        std::span<std::uint8_t> sealed = out.subspan(static_cast<std::size_t>(i * kSealedChunkSize), len + kTagSize);
        if (!aead_.seal(nonce, {}, plaintext.subspan(static_cast<std::size_t>(i * kChunkSize), len), sealed.first(len),
                        sealed.subspan(len).template first<kTagSize>(), where)) {
            secure_wipe(out);
            return internal_fault("AES-GCM refused a chunk");
        }
    }
    return Ok{};
}

template <std::size_t KeyBytes>
Status ChunkKey<KeyBytes>::open_run(std::uint64_t first_index, std::span<const std::uint8_t> in, bool final,
                                    std::span<std::uint8_t> out, bool stable_input,
                                    aead::GcmOutput where) const noexcept {
    const std::int64_t opened = opened_run_size(in.size(), final);
    if (opened < 0 || out.size() != static_cast<std::uint64_t>(opened)) {
        return invalid_parameter("a sealed run has the wrong size");
    }
    const std::uint64_t chunks = run_chunks(static_cast<std::uint64_t>(opened), final);
    if (!indices_fit(first_index, chunks)) return invalid_parameter("the message is longer than 2^38 chunks");
    const bool copy_first = !stable_input || (!in.empty() && in.data() == out.data());
    bool ok = true;
    for (std::uint64_t i = 0; i < chunks && ok; ++i) {
        const std::size_t len = static_cast<std::size_t>(
            std::min<std::uint64_t>(kChunkSize, static_cast<std::uint64_t>(opened) - i * kChunkSize));
        std::span<const std::uint8_t> body = in.subspan(static_cast<std::size_t>(i * kSealedChunkSize), len);
        std::array<std::uint8_t, kTagSize> tag;
        copy_bytes(tag, in.subspan(static_cast<std::size_t>(i * kSealedChunkSize) + len, kTagSize));
        std::span<std::uint8_t> dst = out.subspan(static_cast<std::size_t>(i * kChunkSize), len);
        if (copy_first) {
            move_bytes(dst, body);
            body = dst;
        }
        const auto nonce = nonce_for(first_index + i);
        ok = aead_.open(nonce, {}, body, tag, dst, where);
    }
    if (!ok) {
        secure_wipe(out);
        return decryption_error();
    }
    return Ok{};
}

template class ChunkKey<16>;
template class ChunkKey<32>;

}  // namespace korvix::chunked
