#include "stream.hpp"
#include "base/bytes.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "base/endian.hpp"
#include "base/secure.hpp"

namespace korvix {

namespace {

constexpr std::uint32_t kLastIndex = std::numeric_limits<std::uint32_t>::max();

constexpr const char* kCounterOverflow = "chunk counter overflow";
constexpr const char* kLengthInvariant = "ciphertext length exceeds u32::MAX: chunk_size contract violated";
constexpr const char* kCipherRefused = "AES-GCM refused a chunk within the chunk size cap";
constexpr const char* kBufferSize = "output buffer has the wrong size";

}  // namespace

void write_stream_header(std::span<const std::uint8_t> capsule, std::span<const std::uint8_t, 12> base_nonce,
                         std::uint32_t chunk_size, std::span<std::uint8_t> out) noexcept {
    move_bytes(out, capsule);
    std::memcpy(out.data() + capsule.size(), base_nonce.data(), 12);
    store_be32(out.data() + capsule.size() + 12, chunk_size);
}

Result<StreamHeaderView> split_stream_header(std::span<const std::uint8_t> header, SecurityLevel level) noexcept {
    const std::size_t capsule_len = capsule_size(level);
    if (header.size() < capsule_len + kStreamHeaderExtra) {
        return invalid_parameter("stream header too short for the given security level");
    }
    return StreamHeaderView{header.first(capsule_len), header.subspan(capsule_len).first<12>(),
                            load_be32(header.data() + capsule_len + 12)};
}

namespace detail {

namespace {

// Nonce of chunk i: i (u32 BE) || base nonce bytes 4..11. Base nonce bytes
// 0..3 are carried in the header but enter no nonce.
std::array<std::uint8_t, 12> chunk_nonce(const std::array<std::uint8_t, 12>& base, std::uint32_t index) noexcept {
    std::array<std::uint8_t, 12> nonce = base;
    store_be32(nonce.data(), index);
    return nonce;
}

// Associated data of chunk i: i (u32 BE) and nothing else.
std::array<std::uint8_t, 4> chunk_aad(std::uint32_t index) noexcept {
    std::array<std::uint8_t, 4> aad;
    store_be32(aad.data(), index);
    return aad;
}

std::array<std::uint8_t, 12> copy_nonce(std::span<const std::uint8_t, 12> n) noexcept {
    std::array<std::uint8_t, 12> a;
    std::memcpy(a.data(), n.data(), 12);
    return a;
}

}  // namespace

ChunkCipher::ChunkCipher(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                         std::uint32_t size) noexcept
    : cipher(key), base_nonce(copy_nonce(nonce)), chunk_size(size) {}

bool ChunkCipher::seal(std::uint32_t index, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                       std::span<std::uint8_t, 16> tag) const noexcept {
    return cipher.seal(chunk_nonce(base_nonce, index), chunk_aad(index), in, out, tag);
}

bool ChunkCipher::open(std::uint32_t index, std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                       std::span<std::uint8_t> out) const noexcept {
    return cipher.open(chunk_nonce(base_nonce, index), chunk_aad(index), in, tag, out);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// StreamEncryptor

Result<StreamEncryptor> StreamEncryptor::create(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t, 12> base_nonce,
                                                std::uint32_t chunk_size) noexcept {
    if (chunk_size == 0) return invalid_parameter("chunk_size must be at least 1 byte");
    if (chunk_size > kMaxChunkSize) return invalid_parameter("chunk_size exceeds the 16 MiB safety cap");
    return StreamEncryptor(detail::ChunkCipher(key, base_nonce, chunk_size));
}

Result<std::size_t> StreamEncryptor::frame_size(std::size_t plaintext_len) const noexcept {
    if (plaintext_len == 0) {
        return invalid_parameter("plaintext chunk must not be empty (an empty frame is the EOF marker)");
    }
    if (plaintext_len > c_.chunk_size) return invalid_parameter("plaintext exceeds configured chunk_size");
    return plaintext_len + kFrameOverhead;
}

Status StreamEncryptor::encrypt_chunk(std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> frame_out) noexcept {
    const Result<std::size_t> size = frame_size(plaintext.size());
    if (!size) return size.error();
    if (frame_out.size() != size.value()) return internal_fault(kBufferSize);
    if (plaintext.size() > std::numeric_limits<std::uint32_t>::max()) return internal_fault(kLengthInvariant);
    const auto length = static_cast<std::uint32_t>(plaintext.size());
    const std::uint32_t index = c_.chunk_index;
    if (!c_.seal(index, plaintext, frame_out.subspan(4, length), frame_out.subspan(4 + length).first<16>())) {
        return internal_fault(kCipherRefused);
    }
    store_be32(frame_out.data(), length);
    if (index == kLastIndex) {
        secure_wipe(frame_out);  // sealed, but no frame is handed out
        return internal_fault(kCounterOverflow);
    }
    c_.chunk_index = index + 1;
    return Ok{};
}

Result<std::vector<std::uint8_t>> StreamEncryptor::encrypt_chunk(std::span<const std::uint8_t> plaintext) noexcept {
    const Result<std::size_t> size = frame_size(plaintext.size());
    if (!size) return size.error();
    std::vector<std::uint8_t> frame(size.value());
    const Status s = encrypt_chunk(plaintext, frame);
    if (!s) return s.error();
    return frame;
}

Status StreamEncryptor::finalize(std::span<std::uint8_t, kEofMarkerSize> marker_out) && noexcept {
    store_be32(marker_out.data(), 0);
    if (!c_.seal(c_.chunk_index, {}, {}, marker_out.subspan<4, 16>())) return internal_fault(kCipherRefused);
    return Ok{};
}

// ---------------------------------------------------------------------------
// StreamDecryptor

Result<StreamDecryptor> StreamDecryptor::create(std::span<const std::uint8_t, 32> key,
                                                std::span<const std::uint8_t, 12> base_nonce,
                                                std::uint32_t chunk_size) noexcept {
    if (chunk_size == 0 || chunk_size > kMaxChunkSize) return invalid_parameter("chunk_size must be 1..=16 MiB");
    return StreamDecryptor(detail::ChunkCipher(key, base_nonce, chunk_size));
}

Result<std::size_t> StreamDecryptor::plaintext_size(std::size_t ciphertext_len) const noexcept {
    if (ciphertext_len > c_.chunk_size) return invalid_parameter("ciphertext exceeds configured chunk_size");
    return ciphertext_len;
}

Status StreamDecryptor::decrypt_chunk(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, 16> tag,
                                      std::span<std::uint8_t> plaintext_out) noexcept {
    if (plaintext_out.size() != ciphertext.size()) return internal_fault(kBufferSize);
    if (Result<std::size_t> n = plaintext_size(ciphertext.size()); !n.ok()) return n.error();
    if (eof_seen_) return decryption_error();
    const std::uint32_t index = c_.chunk_index;
    if (!c_.open(index, ciphertext, tag, plaintext_out)) return decryption_error();
    if (index == kLastIndex) {
        secure_wipe(plaintext_out);  // verified, but no plaintext is handed out
        return internal_fault(kCounterOverflow);
    }
    c_.chunk_index = index + 1;
    return Ok{};
}

Status StreamDecryptor::decrypt_chunk_at(std::uint32_t index, std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t, 16> tag,
                                         std::span<std::uint8_t> plaintext_out) const noexcept {
    if (plaintext_out.size() != ciphertext.size()) return internal_fault(kBufferSize);
    if (Result<std::size_t> n = plaintext_size(ciphertext.size()); !n.ok()) return n.error();
    if (!c_.open(index, ciphertext, tag, plaintext_out)) return decryption_error();
    if (index == kLastIndex && !ciphertext.empty()) {
        secure_wipe(plaintext_out);  // no data frame has this index: the stream ends before it
        return internal_fault(kCounterOverflow);
    }
    return Ok{};
}

Result<std::vector<std::uint8_t>> StreamDecryptor::decrypt_chunk(std::span<const std::uint8_t> ciphertext,
                                                                 std::span<const std::uint8_t, 16> tag) noexcept {
    std::vector<std::uint8_t> plaintext(ciphertext.size());
    const Status s = decrypt_chunk(ciphertext, tag, plaintext);
    if (!s) return s.error();
    return plaintext;
}

Status StreamDecryptor::process_eof(std::span<const std::uint8_t, 16> tag) noexcept {
    if (eof_seen_) return decryption_error();
    const std::uint32_t index = c_.chunk_index;
    if (!c_.open(index, {}, tag, {})) return decryption_error();
    eof_seen_ = true;
    if (index == kLastIndex) return internal_fault(kCounterOverflow);
    c_.chunk_index = index + 1;
    return Ok{};
}

}  // namespace korvix
