// Base64 (RFC 4648) in the two configurations the library uses, and no other:
//   URL-safe unpadded (section 5 alphabet, "-" and "_"): public-key text and JSON.
//     Encoding writes no padding; decoding refuses any "=".
//   standard padded (section 4 alphabet, "+" and "/"): armour bodies.
//     Encoding always pads to a multiple of 4; decoding requires canonical padding.
// Both decoders refuse characters outside their alphabet, a dangling single
// character in the last group, and non-zero bits beyond the encoded data in the
// last character (RFC 4648 section 3.5), so every accepted text has exactly one
// byte string and every byte string exactly one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvix {

// Length of the unpadded URL-safe text of n bytes: 4*floor(n/3), plus 2 when
// n mod 3 = 1 and plus 3 when n mod 3 = 2.
[[nodiscard]] std::size_t base64_url_encoded_size(std::size_t n) noexcept;

// Encodes `in` into `out`, which must hold exactly base64_url_encoded_size(in.size())
// characters (a caller-side precondition; nothing is written past out.size()).
void base64_url_encode(std::span<const std::uint8_t> in, std::span<char> out) noexcept;

[[nodiscard]] std::string base64_url_encode(std::span<const std::uint8_t> in);

// The bytes of an unpadded URL-safe text, or nullopt if the text is not one.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_url_decode(std::string_view text) noexcept;

// Standard alphabet, padded with "=" to a multiple of 4 characters.
[[nodiscard]] std::string base64_std_encode(std::span<const std::uint8_t> in);

// The bytes of a canonically padded standard text, or nullopt if the text is not one.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_std_decode(std::string_view text) noexcept;

}  // namespace korvix
