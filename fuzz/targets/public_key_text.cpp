// The three public-key text readers on any text: URL-safe Base64, the armour
// and the JSON document. The first byte picks the reader and the level; the
// rest is the text. Every key a reader accepts has the level's size and
// survives the matching writer; every refusal is one of the reader's own.
#include <cstring>

#include "fixtures.hpp"
#include "key_text.hpp"

namespace {

using korvix::ErrorKind;
using korvix::SecurityLevel;
using korvix::fuzz::Bytes;

bool is(const korvix::Error& e, ErrorKind kind, const char* message) {
    return e.kind == kind && e.message != nullptr && std::strcmp(e.message, message) == 0;
}

void check_url_text(std::string_view text, SecurityLevel level) {
    const auto r = korvix::decode_public_key_b64(text, level);
    if (!r) {
        const korvix::Error& e = r.error();
        KORVIX_FUZZ_CHECK(is(e, ErrorKind::Base64Decode, korvix::kMsgInvalidUrlBase64) ||
                          is(e, ErrorKind::InvalidParameter, korvix::kMsgDecodedKeySize));
        return;
    }
    KORVIX_FUZZ_CHECK(r.value().size() == korvix::public_key_size(level));
    const auto again = korvix::decode_public_key_b64(korvix::encode_public_key_b64(r.value()), level);
    KORVIX_FUZZ_CHECK(again && again.value() == r.value());
}

void check_armour(std::string_view text, SecurityLevel level) {
    const auto r = korvix::load_public_key_pem(text, level);
    if (!r) {
        const korvix::Error& e = r.error();
        KORVIX_FUZZ_CHECK(is(e, ErrorKind::KeySerialization, korvix::kMsgPemHeaderNotFound) ||
                          is(e, ErrorKind::KeySerialization, korvix::kMsgPemFooterNotFound) ||
                          is(e, ErrorKind::KeySerialization, korvix::kPublicKeyPemBadBody) ||
                          is(e, ErrorKind::InvalidParameter, korvix::kMsgPemKeySize));
        return;
    }
    KORVIX_FUZZ_CHECK(r.value().size() == korvix::public_key_size(level));
    const auto again = korvix::load_public_key_pem(korvix::public_key_pem(r.value()), level);
    KORVIX_FUZZ_CHECK(again && again.value() == r.value());
}

void check_json(std::string_view text) {
    const auto r = korvix::public_key_from_json(text);
    if (!r) {
        const korvix::Error& e = r.error();
        KORVIX_FUZZ_CHECK(is(e, ErrorKind::KeySerialization, korvix::kMsgJsonMissingField) ||
                          is(e, ErrorKind::KeySerialization, korvix::kMsgJsonNotString) ||
                          is(e, ErrorKind::KeySerialization, korvix::kMsgJsonUnterminated) ||
                          is(e, ErrorKind::KeySerialization, korvix::kMsgJsonAlgorithm) ||
                          is(e, ErrorKind::KeySerialization, korvix::kMsgJsonLevel) ||
                          is(e, ErrorKind::Base64Decode, korvix::kMsgInvalidUrlBase64) ||
                          is(e, ErrorKind::InvalidParameter, korvix::kMsgDecodedKeySize));
        return;
    }
    const auto& [key, level] = r.value();
    KORVIX_FUZZ_CHECK(key.size() == korvix::public_key_size(level));
    const auto again = korvix::public_key_from_json(korvix::public_key_to_json(key, level));
    KORVIX_FUZZ_CHECK(again && again.value().public_key == key && again.value().level == level);
}

}  // namespace

// 1568-byte keys: 2091 URL-safe characters, about 2200 in 64-character armour lines.
KORVIX_FUZZ_TARGET(public_key_text, 3072) {
    korvix::fuzz::Input in(data);
    const std::uint8_t select = in.u8();
    const SecurityLevel level = korvix::fuzz::level_from_byte(select);
    const std::string_view text = korvix::fuzz::as_text(in.rest());
    switch ((select / 3) % 3) {
        case 0: check_url_text(text, level); break;
        case 1: check_armour(text, level); break;
        default: check_json(text); break;
    }
}
