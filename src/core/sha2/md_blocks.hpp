// The buffering and padding SHA-256 and SHA-512 share (FIPS 180-4 sections
// 5.1 and 6.2/6.4): whole blocks go straight to the compression function, a
// partial block waits in the hash object's buffer. Internal to sha2/.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "base/secure.hpp"

namespace korvix::sha2_detail {

// Absorbs data; `length` counts the bytes absorbed so far and is advanced.
// compress(blocks) takes a whole number of blocks.
template <std::size_t Block, class Compress>
void absorb(std::span<std::uint8_t, Block> buffer, std::uint64_t& length, std::span<const std::uint8_t> data,
            Compress compress) noexcept {
    if (data.empty()) return;
    std::size_t used = static_cast<std::size_t>(length % Block);
    length += data.size();
    if (used != 0) {
        const std::size_t take = std::min(Block - used, data.size());
        copy_bytes(buffer.subspan(used), data.first(take));
        data = data.subspan(take);
        used += take;
        if (used < Block) return;
        compress(std::span<const std::uint8_t>(buffer));
    }
    const std::size_t whole = data.size() - data.size() % Block;
    if (whole != 0) compress(data.first(whole));
    copy_bytes(buffer, data.subspan(whole));
}

// The message's last blocks: the buffered bytes, a 1 bit, zeros, and the bit
// length as a big-endian number of LengthBytes (8 for SHA-256, 16 for
// SHA-512) ending a block; one or two blocks, passed to compress.
template <std::size_t Block, std::size_t LengthBytes, class Compress>
void pad_final(std::span<const std::uint8_t, Block> buffer, std::uint64_t length, Compress compress) noexcept {
    static_assert(LengthBytes == 8 || LengthBytes == 16);
    const std::size_t used = static_cast<std::size_t>(length % Block);
    std::array<std::uint8_t, 2 * Block> tail{};
    std::memcpy(tail.data(), buffer.data(), used);
    tail[used] = 0x80;
    const std::size_t tail_size = used < Block - LengthBytes ? Block : 2 * Block;
    // The bit length is length * 8: its low 64 bits, then (SHA-512) the 3
    // bits above them in the next word up.
    store_be64(tail.data() + tail_size - 8, length << 3);
    if constexpr (LengthBytes == 16) store_be64(tail.data() + tail_size - 16, length >> 61);
    compress(std::span<const std::uint8_t>(tail).first(tail_size));
    secure_wipe(tail.data(), sizeof tail);
}

}  // namespace korvix::sha2_detail
