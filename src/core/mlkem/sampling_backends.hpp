// Vector forms of the SampleNTT rejection parser (see rej_uniform).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvix::mlkem::detail {

// Both take len a multiple of 24 and may write 16 values past the new count.
std::size_t rej_uniform_avx512(std::uint16_t* out, std::size_t count, const std::uint8_t* buf,
                               std::size_t len) noexcept;
std::size_t rej_uniform_avx2(std::uint16_t* out, std::size_t count, const std::uint8_t* buf,
                             std::size_t len) noexcept;

}  // namespace korvix::mlkem::detail
