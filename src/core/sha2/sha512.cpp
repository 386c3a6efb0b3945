// SHA-512 (FIPS 180-4 sections 5.1.2 and 6.4) over the chosen compression
// backend; buffering and padding in md_blocks.hpp.
#include "sha2/sha512.hpp"

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "sha2/md_blocks.hpp"
#include "sha2/sha512_backends.hpp"
#include "sha2/sha512_constants.hpp"

namespace korvix {

namespace sha2_detail {

constexpr Backend<Sha512Ops, Sha512Backend> kSha512Backends[] = {
#if defined(__aarch64__)
    {Sha512Backend::Arm, "arm_sha512", [](const CpuFeatures& f) noexcept { return f.arm_sha512; }, &kSha512Arm},
#endif
    {Sha512Backend::Portable, "portable", kAnyCpu, &kSha512Portable},
};

constinit Dispatch<Sha512Ops, Sha512Backend> sha512_dispatch{"sha512", kSha512Backends};

}  // namespace sha2_detail

bool sha512_backend_available(Sha512Backend b) noexcept { return sha2_detail::sha512_dispatch.available(b); }

Sha512::Sha512() noexcept
    : compress_(sha2_detail::sha512_dispatch.ops().compress), state_(sha2_detail::kInitialState512), buffer_{} {}

Sha512::Sha512(Sha512Backend backend) noexcept
    : compress_(sha2_detail::sha512_dispatch.ops_of(backend).compress),
      state_(sha2_detail::kInitialState512),
      buffer_{} {}

Sha512::~Sha512() {
    secure_wipe(state_.data(), sizeof state_);
    secure_wipe(buffer_.data(), sizeof buffer_);
}

void Sha512::update(std::span<const std::uint8_t> data) noexcept {
    sha2_detail::absorb(std::span(buffer_), length_, data,
                        [this](std::span<const std::uint8_t> blocks) noexcept { compress_(state_, blocks); });
}

void Sha512::finish(std::span<std::uint8_t, 64> out) noexcept {
    // The length field is 128 bits here (16 bytes), against 64 in SHA-256.
    sha2_detail::pad_final<kSha512BlockSize, 16>(
        buffer_, length_, [this](std::span<const std::uint8_t> blocks) noexcept { compress_(state_, blocks); });
    for (unsigned i = 0; i < 8; ++i) store_be64(out.data() + 8 * i, state_[i]);
}

void sha512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept {
    Sha512 h;
    h.update(in);
    h.finish(out);
}

}  // namespace korvix
