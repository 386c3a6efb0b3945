// Checks both Base64 configurations share: a text the decoder accepts is the
// one encoding of its bytes (so it re-encodes to itself), and any bytes
// survive encode then decode.
#pragma once

#include "base64.hpp"
#include "harness.hpp"

namespace korvix::fuzz {

template <auto Decode, auto Encode>
void check_base64(Bytes data) {
    const std::string_view text = as_text(data);
    const auto decoded = Decode(text);
    if (decoded) {
        // RFC 4648 sizes: 3 bytes per 4 characters, a final 2 or 3 characters for 1 or 2 bytes.
        KORVIX_FUZZ_CHECK(decoded->size() <= text.size() * 3 / 4);
        KORVIX_FUZZ_CHECK(Encode(*decoded) == text);
    }
    const std::string encoded = Encode(data);
    const auto back = Decode(encoded);
    KORVIX_FUZZ_CHECK(back.has_value());
    KORVIX_FUZZ_CHECK(equal(*back, data));
}

}  // namespace korvix::fuzz
