// The URL-safe unpadded Base64 decoder (public-key text, JSON) on any text.
#include "base64_checks.hpp"

namespace {

std::string url_encode(korvix::fuzz::Bytes b) { return korvix::base64_url_encode(b); }

}  // namespace

KORVIX_FUZZ_TARGET(base64_url, 4096) { korvix::fuzz::check_base64<&korvix::base64_url_decode, &url_encode>(data); }
