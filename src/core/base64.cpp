#include "base64.hpp"

namespace korvix {
namespace {

// The 64 symbols of each alphabet, indexed by 6-bit value (RFC 4648 tables 1 and 2).
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Marks a character outside the alphabet in a decode table.
constexpr std::uint8_t kInvalid = 0xff;

struct DecodeTable {
    std::uint8_t value[256];
};

constexpr DecodeTable make_decode_table(const char* alphabet) {
    DecodeTable t{};
    for (auto& v : t.value) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t.value[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr DecodeTable kStdTable = make_decode_table(kStdAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

// Writes the unpadded text of `in` (full groups of 3 bytes as 4 characters, a
// final 1 or 2 bytes as 2 or 3 characters) and returns the characters written.
// `out` holds at least base64_url_encoded_size(in.size()) characters.
std::size_t encode_unpadded(std::span<const std::uint8_t> in, char* out, const char* alphabet) noexcept {
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t w =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
        out[o++] = alphabet[(w >> 6) & 63];
        out[o++] = alphabet[w & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t w = std::uint32_t{in[i]} << 16;
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t w = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
        out[o++] = alphabet[(w >> 6) & 63];
    }
    return o;
}

// Decodes an unpadded text (no "=" allowed) with `table`. A final group of 2 or 3
// characters yields 1 or 2 bytes and must leave its 4 or 2 unused bits zero; a
// final group of 1 character cannot encode a byte and is refused.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, const DecodeTable& table) noexcept {
    const std::size_t full = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    if (rest == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(full * 3 + (rest == 0 ? 0 : rest - 1));

    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint8_t v = table.value[static_cast<unsigned char>(text[i + j])];
            if (v == kInvalid) return std::nullopt;
            w = (w << 6) | v;
        }
        out.push_back(static_cast<std::uint8_t>(w >> 16));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
    if (rest == 0) return out;

    std::uint32_t w = 0;
    for (std::size_t j = 0; j < rest; ++j) {
        const std::uint8_t v = table.value[static_cast<unsigned char>(text[i + j])];
        if (v == kInvalid) return std::nullopt;
        w = (w << 6) | v;
    }
    if (rest == 2) {  // 12 bits: one byte and 4 trailing bits
        if ((w & 0x0f) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(w >> 4));
    } else {  // 18 bits: two bytes and 2 trailing bits
        if ((w & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(w >> 10));
        out.push_back(static_cast<std::uint8_t>(w >> 2));
    }
    return out;
}

}  // namespace

std::size_t base64_url_encoded_size(std::size_t n) noexcept {
    const std::size_t rest = n % 3;
    return 4 * (n / 3) + (rest == 0 ? 0 : rest + 1);
}

void base64_url_encode(std::span<const std::uint8_t> in, std::span<char> out) noexcept {
    if (out.size() != base64_url_encoded_size(in.size())) return;  // precondition broken
    encode_unpadded(in, out.data(), kUrlAlphabet);
}

std::string base64_url_encode(std::span<const std::uint8_t> in) {
    std::string text(base64_url_encoded_size(in.size()), '\0');
    base64_url_encode(in, std::span<char>(text.data(), text.size()));
    return text;
}

std::optional<std::vector<std::uint8_t>> base64_url_decode(std::string_view text) noexcept {
    return decode_unpadded(text, kUrlTable);
}

std::string base64_std_encode(std::span<const std::uint8_t> in) {
    const std::size_t unpadded = base64_url_encoded_size(in.size());
    std::string text((unpadded + 3) / 4 * 4, '=');
    encode_unpadded(in, text.data(), kStdAlphabet);
    return text;
}

std::optional<std::vector<std::uint8_t>> base64_std_decode(std::string_view text) noexcept {
    // Canonical padding: a multiple of 4 characters, with one "=" after a final
    // group of 3 symbols or two after a final group of 2, and "=" nowhere else.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = (text[text.size() - 2] == '=') ? 2 : 1;
    }
    // Any further "=" (a third pad, or one inside the text) is outside the alphabet
    // and refused by the decoder.
    return decode_unpadded(text.substr(0, text.size() - pad), kStdTable);
}

}  // namespace korvix
