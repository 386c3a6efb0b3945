// Text forms of keys: URL-safe Base64 public keys, the PEM-like armour shared by
// public keys and password-wrapped secret keys, and the one-line JSON document.
// All text is UTF-8; "whitespace" is the Unicode White_Space set throughout.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mlkem/params.hpp"

namespace korvix {

// Armour boundary lines and the message for a body that is not standard Base64.
inline constexpr std::string_view kPublicKeyPemBegin = "-----BEGIN ML-KEM PUBLIC KEY-----";
inline constexpr std::string_view kPublicKeyPemEnd = "-----END ML-KEM PUBLIC KEY-----";
inline constexpr const char* kPublicKeyPemBadBody = "PEM body is not valid Base64 STANDARD";
inline constexpr std::string_view kEncryptedKeyPemBegin = "-----BEGIN ENCRYPTED ML-KEM PRIVATE KEY-----";
inline constexpr std::string_view kEncryptedKeyPemEnd = "-----END ENCRYPTED ML-KEM PRIVATE KEY-----";
inline constexpr const char* kEncryptedKeyPemBadBody = "PEM ENCRYPTED body is not valid Base64 STANDARD";

// Armour bodies are broken into lines of this many characters.
inline constexpr std::size_t kPemLineLength = 64;

// Error messages of the readers.
inline constexpr const char* kMsgInvalidUrlBase64 = "invalid base64 URL-safe string";
inline constexpr const char* kMsgDecodedKeySize =
    "decoded public key has incorrect size for the specified security level";
inline constexpr const char* kMsgPemHeaderNotFound = "PEM header not found";
inline constexpr const char* kMsgPemFooterNotFound = "PEM footer not found";
inline constexpr const char* kMsgPemKeySize = "public key size does not match the specified security level";
inline constexpr const char* kMsgJsonMissingField = "missing JSON field";
inline constexpr const char* kMsgJsonNotString = "JSON field value is not a string";
inline constexpr const char* kMsgJsonUnterminated = "unterminated JSON string value";
inline constexpr const char* kMsgJsonAlgorithm = "unsupported algorithm (expected 'ML-KEM')";
inline constexpr const char* kMsgJsonLevel = "unsupported level in JSON (expected ML_KEM_512/768/1024)";

// Byte length of the whitespace character that starts at text[i], or 0 if the
// character there is not whitespace (or i is past the end).
[[nodiscard]] std::size_t whitespace_length_at(std::string_view text, std::size_t i) noexcept;

// The text without leading and trailing whitespace.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

// The text with every whitespace character removed, wherever it stands.
[[nodiscard]] std::string remove_whitespace(std::string_view text);

// The text with "\n" inserted before every character whose index is a positive
// multiple of 64 (no line break after the last line).
[[nodiscard]] std::string wrap_base64_lines(std::string_view text);

// begin "\n" <standard Base64 of data in 64-character lines> "\n" end "\n".
[[nodiscard]] std::string armor_encode(std::string_view begin, std::string_view end,
                                       std::span<const std::uint8_t> data);

// The bytes between the first `begin` line and the first `end` line after it,
// with all whitespace removed before standard Base64 decoding. Text before the
// begin line and after the end line is ignored. Errors: KeySerialization with
// "PEM header not found", "PEM footer not found" or `bad_body_message`.
[[nodiscard]] Result<std::vector<std::uint8_t>> armor_decode(std::string_view text, std::string_view begin,
                                                             std::string_view end,
                                                             const char* bad_body_message) noexcept;

// URL-safe unpadded Base64 of any bytes (no length check).
[[nodiscard]] std::string encode_public_key_b64(std::span<const std::uint8_t> public_key);

// Reads URL-safe text: surrounding whitespace and any trailing "=" are dropped,
// the rest must decode to exactly public_key_size(level) bytes. Errors:
// Base64Decode "invalid base64 URL-safe string", InvalidParameter on the size.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_public_key_b64(std::string_view text,
                                                                      SecurityLevel level) noexcept;

// The public-key armour of any bytes.
[[nodiscard]] std::string public_key_pem(std::span<const std::uint8_t> public_key);

// Reads the public-key armour and checks the size against `level`.
[[nodiscard]] Result<std::vector<std::uint8_t>> load_public_key_pem(std::string_view text,
                                                                    SecurityLevel level) noexcept;

// {"algorithm":"ML-KEM","level":"<level name>","public_key":"<URL-safe Base64>"}
[[nodiscard]] std::string public_key_to_json(std::span<const std::uint8_t> public_key, SecurityLevel level);

// The raw text of the string value of the first `"name":` in the text (found
// anywhere, even inside another value), after optional whitespace. Escapes are
// not interpreted: the value ends at the next double quote. The view points
// into `text`.
[[nodiscard]] Result<std::string_view> extract_json_string(std::string_view text, std::string_view name) noexcept;

struct PublicKeyAndLevel {
    std::vector<std::uint8_t> public_key;
    SecurityLevel level;
};

// Reads the JSON document: algorithm, level and public_key are extracted in that
// order (the first failure wins), then algorithm and level are judged, then the
// key is decoded at that level.
[[nodiscard]] Result<PublicKeyAndLevel> public_key_from_json(std::string_view text) noexcept;

}  // namespace korvix
