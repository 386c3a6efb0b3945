// Many frames per call, and the setup both Python modules share.
//
// seal_frames and open_frames work on runs of consecutive frames, the bytes
// being exactly those that StreamEncryptor::encrypt_chunk writes and
// StreamDecryptor::decrypt_chunk reads, one frame after the other (see
// stream.hpp for the layout); the EOF marker stays with finalize and
// process_eof. They let a caller hand over a megabyte of frames at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "mlkem/params.hpp"
#include "stream.hpp"

namespace korvix {

// Encapsulates to `public_key`, draws a base nonce, writes the stream header
// into `header_out` (stream_header_size(level) bytes) and keys an encryptor
// for `chunk_size`; the shared secret is wiped on every path. Errors: those
// of encaps, os_random and StreamEncryptor::create, in that order.
[[nodiscard]] Result<StreamEncryptor> start_stream_encryptor(std::span<const std::uint8_t> public_key,
                                                             SecurityLevel level, std::uint32_t chunk_size,
                                                             std::span<std::uint8_t> header_out) noexcept;

// Splits `header` (what follows its first stream_header_size(level) bytes is
// ignored), decapsulates the capsule and keys a decryptor; the shared secret
// is wiped on every path. Errors: those of split_stream_header, decaps and
// StreamDecryptor::create, in that order.
[[nodiscard]] Result<StreamDecryptor> start_stream_decryptor(std::span<const std::uint8_t> header,
                                                             std::span<const std::uint8_t> secret_key,
                                                             SecurityLevel level) noexcept;

// The frames of `plaintext_len` bytes cut into chunks of `chunk_size`
// (every one full but the last): their total length. 0 for 0 bytes.
constexpr std::size_t sealed_size(std::size_t plaintext_len, std::uint32_t chunk_size) noexcept {
    const std::size_t frames = plaintext_len / chunk_size + (plaintext_len % chunk_size != 0);
    return plaintext_len + frames * kFrameOverhead;
}

// Seals `plaintext` as consecutive chunks of the encryptor's chunk size (the
// last may be shorter; none for an empty plaintext) into `out`, which must
// be exactly sealed_size(plaintext.size(), chunk_size) bytes. On an error
// (the counter-overflow fault, or a wrong `out` size) `out` is zeroed; the
// frames sealed before it have advanced the index.
[[nodiscard]] Status seal_frames(StreamEncryptor& enc, std::span<const std::uint8_t> plaintext,
                                 std::span<std::uint8_t> out) noexcept;

// The run of data frames at the start of `input` that open_frames takes:
// complete frames whose length field is 1 to `chunk_size`. It ends before
// the first frame that is cut by the end of `input`, is the EOF marker
// (length 0) or claims more than the chunk size, or after `max_frames`.
struct FrameRun {
    std::size_t frames = 0;
    std::size_t input_size = 0;  // bytes of the run
    std::size_t plaintext_size = 0;  // the sum of the length fields
};
[[nodiscard]] FrameRun scan_frames(std::span<const std::uint8_t> input, std::uint32_t chunk_size,
                                   std::size_t max_frames) noexcept;

// Opens the frames of `input` (exactly a run scan_frames found) into `out`
// (exactly its plaintext size), in order, and returns the run that opened:
// all of it, or the frames before one that fails authentication, whose
// plaintext and all after it in `out` are then zeroed (so that what did
// verify can be handed out before the failure is raised on the next call).
// When the first frame fails, that is the Decryption error. Every other
// error of decrypt_chunk (the counter-overflow fault) is returned with `out`
// zeroed; so is a fault when `input` no longer matches its scan (a buffer
// changed by another thread).
[[nodiscard]] Result<FrameRun> open_frames(StreamDecryptor& dec, std::span<const std::uint8_t> input,
                                           std::span<std::uint8_t> out) noexcept;

}  // namespace korvix
