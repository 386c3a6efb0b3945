// The standard padded Base64 decoder (armour bodies) on any text.
#include "base64_checks.hpp"

namespace {

std::string std_encode(korvix::fuzz::Bytes b) { return korvix::base64_std_encode(b); }

}  // namespace

KORVIX_FUZZ_TARGET(base64_std, 4096) { korvix::fuzz::check_base64<&korvix::base64_std_decode, &std_encode>(data); }
