/*
 * Writes public keys as bare URL-safe Base64, as an armoured block or as a one-line JSON document,
 * and reads each form back. The JSON functions carry the bare form inside their document, while
 * the public-key armour goes through the generic armour pair, which takes its boundary lines as
 * arguments. The level-aware readers locate the encoded text, strip whitespace, decode, and then
 * compare the decoded length with the size the level requires. Nothing is kept between calls, and
 * malformed text comes back as an error in the Result.
 */
#include "key_text.hpp"

#include <algorithm>

#include "base64.hpp"

namespace korvix {
namespace {

// Fixed parts of the JSON document, around the level name and the key text.
constexpr std::string_view kJsonHead = R"({"algorithm":"ML-KEM","level":")";
// The quotes around each value belong to these fixed pieces, so the level name and key text are
// appended bare. No escaping is needed, because the URL-safe Base64 alphabet has neither quotes
// nor backslashes.
constexpr std::string_view kJsonMiddle = R"(","public_key":")";
constexpr std::string_view kJsonTail = R"("})";
static_assert(kJsonHead.size() == 31 && kJsonMiddle.size() == 16 && kJsonTail.size() == 2);

constexpr std::string_view kJsonAlgorithm = "ML-KEM";

// Compares against level_name, the same source public_key_to_json writes from, so both directions
// share one spelling. The match is exact, including case, and *out is left untouched when the
// result is false.
bool level_from_name(std::string_view name, SecurityLevel* out) noexcept {
    for (auto l : {SecurityLevel::MlKem512, SecurityLevel::MlKem768, SecurityLevel::MlKem1024}) {
        if (name == level_name(l)) {
            *out = l;
            return true;
        }
    }
    return false;
}

// Slices in this file are taken with remove_prefix and explicit bounds, not with a
// non-zero substr position: substr's range check links a libstdc++ throw helper
// (GLIBCXX_3.4.20) that the manylinux2014 baseline lacks.

// Position of the first `"name":` in text, or npos. Found without building the
// pattern: each occurrence of the name is checked for the quote before it and
// the quote and colon after it.
std::size_t find_json_key(std::string_view text, std::string_view name) noexcept {
    // Starting at index 1 guarantees that text[at - 1] exists. In {"level":"x"} the name is found
    // at 2, after is 7, the quote and colon stand at 7 and 8, and the result is 1, the opening
    // quote.
    for (std::size_t at = text.find(name, 1); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        // The size test must come before the two reads after the name, which could otherwise run
        // past the end. A space between the closing quote and the colon makes the occurrence fail,
        // and the search goes on.
        if (text[at - 1] == '"' && text.size() - after >= 2 && text[after] == '"' && text[after + 1] == ':') {
            return at - 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// The Unicode White_Space set in UTF-8: U+0009..U+000D and U+0020 (one byte);
// U+0085 and U+00A0 (C2 xx); U+1680 (E1 9A 80); U+2000..U+200A, U+2028, U+2029,
// U+202F (E2 80 xx); U+205F (E2 81 9F); U+3000 (E3 80 80).
std::size_t whitespace_length_at(std::string_view text, std::size_t i) noexcept {
    // Returning 0 at the end of the text is what stops the skipping loops in trim_whitespace and
    // extract_json_string.
    if (i >= text.size()) return 0;
    const std::size_t left = text.size() - i;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char b0 = byte(0);
    if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) return 1;
    if (b0 == 0xc2 && left >= 2) return (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
    // From here on only three-byte characters remain, so this one check covers the reads of
    // byte(1) and byte(2). A sequence cut off by the end of the text counts as not whitespace.
    if (left < 3) return 0;
    const unsigned char b1 = byte(1);
    const unsigned char b2 = byte(2);
    switch (b0) {
        case 0xe1: return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;
        case 0xe2:
            if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
            return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;
        case 0xe3: return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
        default: return 0;
    }
}

std::string_view trim_whitespace(std::string_view text) noexcept {
    while (const std::size_t w = whitespace_length_at(text, 0)) text.remove_prefix(w);
    // Going backwards, the start of the last character is unknown, so each length from 1 to 3 is
    // tried and accepted only if whitespace of exactly that length begins there. For an ending of
    // E2 80 83, the bytes 83 and 80 fail as starts and w = 3 matches. The outer loop repeats until
    // a full pass removes nothing.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        // A whitespace character of w bytes ends the text exactly.
        for (std::size_t w = 1; w <= 3 && w <= text.size(); ++w) {
            if (whitespace_length_at(text, text.size() - w) == w) {
                text.remove_suffix(w);
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

std::string remove_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t w = whitespace_length_at(text, i)) {
            i += w;
        } else {
            // Copying one byte at a time cannot split a character wrongly: the continuation bytes
            // of UTF-8 are 80 to BF, and none of them starts a whitespace sequence.
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string wrap_base64_lines(std::string_view text) {
    std::string out;
    // Room for one break per full line, which is one more than needed when the length is an exact
    // multiple: 128 characters take one break, 130 take two (lines of 64, 64 and 2).
    out.reserve(text.size() + text.size() / kPemLineLength);
    for (std::size_t c = 0; c < text.size(); c += kPemLineLength) {
        if (c > 0) out.push_back('\n');
        out.append(text.data() + c, std::min(kPemLineLength, text.size() - c));
    }
    return out;
}

std::string armor_encode(std::string_view begin, std::string_view end, std::span<const std::uint8_t> data) {
    const std::string body = wrap_base64_lines(base64_std_encode(data));
    std::string out;
    // The 3 stands for the newlines after the begin line, the body and the end line.
    out.reserve(begin.size() + body.size() + end.size() + 3);
    out.append(begin).append("\n").append(body).append("\n").append(end).append("\n");
    return out;
}

Result<std::vector<std::uint8_t>> armor_decode(std::string_view text, std::string_view begin, std::string_view end,
                                               const char* bad_body_message) noexcept {
    const std::size_t header = text.find(begin);
    if (header == std::string_view::npos) return key_serialization_error(kMsgPemHeaderNotFound);
    // The footer is searched for only in what follows the header, so an end line standing before
    // the begin line is not taken for the footer.
    std::string_view rest = text;
    rest.remove_prefix(header + begin.size());
    const std::size_t footer = rest.find(end);
    if (footer == std::string_view::npos) return key_serialization_error(kMsgPemFooterNotFound);
    auto decoded = base64_std_decode(remove_whitespace(rest.substr(0, footer)));
    if (!decoded) return key_serialization_error(bad_body_message);
    return std::move(*decoded);
}

std::string encode_public_key_b64(std::span<const std::uint8_t> public_key) { return base64_url_encode(public_key); }

Result<std::vector<std::uint8_t>> decode_public_key_b64(std::string_view text, SecurityLevel level) noexcept {
    // Whitespace goes first so that padding followed by a newline is exposed to the loop below.
    // Unlike armor_decode, whitespace inside the text is kept and reaches the decoder.
    std::string_view body = trim_whitespace(text);
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
    auto decoded = base64_url_decode(body);
    if (!decoded) return base64_error(kMsgInvalidUrlBase64);
    if (decoded->size() != public_key_size(level)) return invalid_parameter(kMsgDecodedKeySize);
    return std::move(*decoded);
}

std::string public_key_pem(std::span<const std::uint8_t> public_key) {
    return armor_encode(kPublicKeyPemBegin, kPublicKeyPemEnd, public_key);
}

Result<std::vector<std::uint8_t>> load_public_key_pem(std::string_view text, SecurityLevel level) noexcept {
    auto decoded = armor_decode(text, kPublicKeyPemBegin, kPublicKeyPemEnd, kPublicKeyPemBadBody);
    if (!decoded) return decoded.error();
    // armor_decode knows nothing of levels and accepts a body of any length, so the size has to be
    // checked here.
    if (decoded.value().size() != public_key_size(level)) return invalid_parameter(kMsgPemKeySize);
    return decoded;
}

std::string public_key_to_json(std::span<const std::uint8_t> public_key, SecurityLevel level) {
    const std::string_view name = level_name(level);
    std::string out;
    out.reserve(kJsonHead.size() + name.size() + kJsonMiddle.size() + base64_url_encoded_size(public_key.size()) +
                kJsonTail.size());
    out.append(kJsonHead).append(name).append(kJsonMiddle);
    out.append(encode_public_key_b64(public_key)).append(kJsonTail);
    return out;
}

Result<std::string_view> extract_json_string(std::string_view text, std::string_view name) noexcept {
    const std::size_t key = find_json_key(text, name);
    if (key == std::string_view::npos) return key_serialization_error(kMsgJsonMissingField);
    // For "level": "x" with the key at 0, this gives 0 + 5 + 3 = 8, the space after the colon; the
    // loop then moves to the opening quote at 9.
    std::size_t i = key + name.size() + 3;  // past the quote, the name, the quote and the colon
    while (const std::size_t w = whitespace_length_at(text, i)) i += w;
    if (i >= text.size() || text[i] != '"') return key_serialization_error(kMsgJsonNotString);
    std::string_view value = text;
    value.remove_prefix(i + 1);
    const std::size_t close = value.find('"');
    if (close == std::string_view::npos) return key_serialization_error(kMsgJsonUnterminated);
    return value.substr(0, close);
}

Result<PublicKeyAndLevel> public_key_from_json(std::string_view text) noexcept {
    // All three fields are extracted before any is judged, so a document with a foreign algorithm
    // and no level reports the missing field, not the algorithm.
    const auto algorithm = extract_json_string(text, "algorithm");
    if (!algorithm) return algorithm.error();
    const auto level_text = extract_json_string(text, "level");
    if (!level_text) return level_text.error();
    const auto key_text = extract_json_string(text, "public_key");
    if (!key_text) return key_text.error();

    if (algorithm.value() != kJsonAlgorithm) return key_serialization_error(kMsgJsonAlgorithm);
    SecurityLevel level{};
    // The level must be settled before the key is decoded, since it fixes the length the key is
    // checked against.
    if (!level_from_name(level_text.value(), &level)) return key_serialization_error(kMsgJsonLevel);
    auto key = decode_public_key_b64(key_text.value(), level);
    if (!key) return key.error();
    return PublicKeyAndLevel{key.take(), level};
}

}  // namespace korvix
