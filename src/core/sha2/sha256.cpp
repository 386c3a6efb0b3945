// SHA-256 padding and buffering (FIPS 180-4 sections 5.1.1 and 6.2) over the
// chosen compression backend.
#include "sha2/sha256.hpp"
#include "base/bytes.hpp"

#include <algorithm>
#include <cstring>

#include "base/endian.hpp"
#include "base/secure.hpp"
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
    if (data.empty()) return;
    std::size_t used = static_cast<std::size_t>(length_ % kSha256BlockSize);
    length_ += data.size();
    const CompressFn compress = compress_;
    if (used != 0) {
        const std::size_t take = std::min(kSha256BlockSize - used, data.size());
        copy_bytes(std::span(buffer_).subspan(used), data.first(take));
        data = data.subspan(take);
        used += take;
        if (used < kSha256BlockSize) return;
        compress(state_, buffer_);
    }
    const std::size_t whole = data.size() - data.size() % kSha256BlockSize;
    if (whole != 0) compress(state_, data.first(whole));
    copy_bytes(buffer_, data.subspan(whole));
}

void Sha256::finish(std::span<std::uint8_t, 32> out) noexcept {
    // The message, a 1 bit, zeros, and the bit length as a 64-bit big-endian
    // number ending a block: one or two more blocks.
    const std::size_t used = static_cast<std::size_t>(length_ % kSha256BlockSize);
    const std::uint64_t bit_length = length_ * 8;
    std::array<std::uint8_t, 2 * kSha256BlockSize> tail{};
    std::memcpy(tail.data(), buffer_.data(), used);
    tail[used] = 0x80;
    const std::size_t tail_size = used < kSha256BlockSize - 8 ? kSha256BlockSize : 2 * kSha256BlockSize;
    store_be64(tail.data() + tail_size - 8, bit_length);
    compress_(state_, std::span<const std::uint8_t>(tail).first(tail_size));
    for (unsigned i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    secure_wipe(tail.data(), sizeof tail);
}

void sha256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
    Sha256 h;
    h.update(in);
    h.finish(out);
}

}  // namespace korvix
