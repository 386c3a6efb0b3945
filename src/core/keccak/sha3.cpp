// SHA3 and SHAKE on top of the sponge (FIPS 202, sections 6.1 and 6.2).
#include "keccak/sha3.hpp"

#include "base/secure.hpp"
#include "keccak/keccak_x4.hpp"

namespace korvix {
namespace {

// Rates in bytes: 200 - 2 * (security strength in bytes).
constexpr std::size_t kSha3_256Rate = 136;
constexpr std::size_t kSha3_512Rate = 72;
constexpr std::size_t kShake256Rate = 136;
// Domain bytes: the suffix bits (01 for SHA3, 1111 for SHAKE) followed by the
// first bit of the pad10*1 padding, least significant bit first.
constexpr std::uint8_t kSha3Domain = 0x06;
constexpr std::uint8_t kShakeDomain = 0x1F;

void hash_oneshot(std::span<const std::uint8_t> in, std::size_t rate, std::uint8_t domain,
                  std::span<std::uint8_t> out) noexcept {
    Wiped<KeccakState> s;  // the input may be secret (seeds, keys)
    sponge_absorb(s.v, rate, in);
    sponge_finalize(s.v, rate, domain);
    sponge_squeeze(s.v, rate, out);
    wipe_stack_below<kKeccakStackSpill>();
}

}  // namespace

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
    hash_oneshot(in, kSha3_256Rate, kSha3Domain, out);
}

void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept {
    hash_oneshot(in, kSha3_512Rate, kSha3Domain, out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
    hash_oneshot(in, kShake256Rate, kShakeDomain, out);
}

Sha3_256::~Sha3_256() {
    secure_wipe(&state_, sizeof state_);
    wipe_stack_below<kKeccakStackSpill>();
}

void Sha3_256::update(std::span<const std::uint8_t> data) noexcept {
    sponge_absorb(state_, kBlockSize, data);
}

void Sha3_256::finish(std::span<std::uint8_t, 32> out) noexcept {
    sponge_finalize(state_, kBlockSize, kSha3Domain);
    sponge_squeeze(state_, kBlockSize, out);
}

XofReader::~XofReader() { secure_wipe(&state_, sizeof state_); }

void XofReader::absorb(std::span<const std::uint8_t> data) noexcept {
    sponge_absorb(state_, kRate, data);
}

void XofReader::finalize() noexcept {
    sponge_finalize(state_, kRate, kShakeDomain);
    opos_ = 0;
}

void XofReader::read(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        if (opos_ == 0) keccak_f1600(state_.lanes);
        const std::size_t left = kRate - opos_;
        const std::size_t take = out.size() < left ? out.size() : left;
        keccak_extract_bytes(state_.lanes, opos_, out.first(take));
        out = out.subspan(take);
        opos_ += take;
        if (opos_ == kRate) opos_ = 0;
    }
}

void XofReader::read_block(std::span<std::uint8_t, kRate> out) noexcept {
    if (opos_ != 0) return read(out);
    keccak_f1600(state_.lanes);
    keccak_extract_bytes(state_.lanes, 0, out);
}

}  // namespace korvix
