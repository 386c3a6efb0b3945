// SHA-256 (FIPS 180-4 sections 5.1.1 and 6.2) over the chosen compression
// backend; buffering and padding in md_blocks.hpp.
#include "sha2/sha256.hpp"

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "sha2/md_blocks.hpp"
#include "sha2/sha256_backends.hpp"
#include "sha2/sha256_constants.hpp"

namespace korvix {

namespace sha2_detail {

constexpr Backend<Sha256Ops, Sha256Backend> kSha256Backends[] = {
#if defined(__x86_64__)
    {Sha256Backend::ShaNi, "sha_ni", [](const CpuFeatures& f) noexcept { return f.sha_ni; }, &kSha256ShaNi},
#endif
    {Sha256Backend::Portable, "portable", kAnyCpu, &kSha256Portable},
};

constinit Dispatch<Sha256Ops, Sha256Backend> sha256_dispatch{"sha256", kSha256Backends};

}  // namespace sha2_detail

bool sha256_backend_available(Sha256Backend b) noexcept { return sha2_detail::sha256_dispatch.available(b); }

Sha256::Sha256() noexcept
    : compress_(sha2_detail::sha256_dispatch.ops().compress), state_(sha2_detail::kInitialState), buffer_{} {}

Sha256::Sha256(Sha256Backend backend) noexcept
    : compress_(sha2_detail::sha256_dispatch.ops_of(backend).compress), state_(sha2_detail::kInitialState), buffer_{} {}

Sha256::~Sha256() {
    secure_wipe(state_.data(), sizeof state_);
    secure_wipe(buffer_.data(), sizeof buffer_);
}

void Sha256::update(std::span<const std::uint8_t> data) noexcept {
    sha2_detail::absorb(std::span(buffer_), length_, data,
                        [this](std::span<const std::uint8_t> blocks) noexcept { compress_(state_, blocks); });
}

void Sha256::finish(std::span<std::uint8_t, 32> out) noexcept {
    sha2_detail::pad_final<kSha256BlockSize, 8>(
        buffer_, length_, [this](std::span<const std::uint8_t> blocks) noexcept { compress_(state_, blocks); });
    for (unsigned i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
}

void sha256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
    Sha256 h;
    h.update(in);
    h.finish(out);
}

}  // namespace korvix
