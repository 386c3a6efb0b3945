// The labeled KDF calls of RFC 9180 section 4 (two-stage, HKDF-SHA256) and
// the one-stage LabeledDerive used with the SHAKE KDFs of draft-ietf-hpke-pq:
//   LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm)
//   LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
//   LabeledDerive(ikm, label, context, L) =
//       SHAKE(ikm || "HPKE-v1" || suite_id || I2OSP(len(label), 2) || label || I2OSP(L, 2) || context, L)
// Inputs given as pieces are taken as their concatenation (no copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "hpke/hpke.hpp"
#include "sha2/hmac_sha256.hpp"

namespace korvix::hpke::detail {

using Bytes = std::span<const std::uint8_t>;

void labeled_extract(Bytes suite_id, Bytes salt, std::string_view label, ByteParts ikm,
                     std::span<std::uint8_t, 32> prk) noexcept;
// InvalidParameter if L > 255 * 32.
[[nodiscard]] Status labeled_expand(Bytes suite_id, std::span<const std::uint8_t, 32> prk, std::string_view label,
                                    ByteParts info, std::span<std::uint8_t> out) noexcept;
// kdf is Shake128 or Shake256; InvalidParameter if L > 65535.
[[nodiscard]] Status labeled_derive(KdfId kdf, Bytes suite_id, ByteParts ikm, std::string_view label, ByteParts context,
                                    std::span<std::uint8_t> out) noexcept;

}  // namespace korvix::hpke::detail
