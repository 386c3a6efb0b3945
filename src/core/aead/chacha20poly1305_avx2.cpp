// ChaCha20-Poly1305 (RFC 8439 2.8) in one pass over the data on AVX2. Each
// step computes eight keystream blocks (512 bytes) in the column layout while
// Poly1305 absorbs 512 bytes of ciphertext: the step's own input when opening
// (read before the step writes its output, so in place works), the previous
// step's output when sealing. The Poly1305 work sits between the double
// rounds it does not depend on, so the core runs both at once and the data is
// read once, from the L1 cache. Poly1305 runs four blocks at a time in
// radix 2^26 on the vector units beside ChaCha20 (VectorMac). Compiled for
// its target with function attributes; only called when
// chacha_backend_available(ChachaBackend::Avx2OnePass).
#include "aead/chacha_backends.hpp"
#include "base/targets.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include "base/secure.hpp"

#define KORVIX_CHACHA_TARGET KORVIX_TARGET_AVX2_BMI2
#define KORVIX_POLY_TARGET KORVIX_TARGET_AVX2_BMI2
#define KORVIX_ONE_PASS_TARGET KORVIX_TARGET_AVX2_BMI2

namespace korvix::aead::detail {

namespace {

namespace lanes32 {
#include "aead/chacha20_avx2.inc"
}  // namespace lanes32

namespace lanes64 {
#include "aead/poly1305_avx2.inc"
}  // namespace lanes64

constexpr std::size_t kStep = lanes32::kWideBytes;  // 32 Poly1305 blocks
static_assert(kStep == 32 * 16);

// Poly1305 beside the keystream is the vector code below at every length:
// a scalar chain on 64-bit limbs (MULX, the state in general registers) was
// measured too, and with the 128-bit sums the constant-time checks accept it
// ran short of registers and lost at every length (2.7 against 2.3-2.5 cycles
// per byte at 1 KiB on Zen 3).

// Poly1305 four blocks at a time (the W-way Horner scheme of
// poly1305_simd.inc): one group of four blocks after each of the first eight
// double rounds, every group multiplied by r^4 but the input's last, which
// lane l multiplies by r^(4 - l's block index) before the lanes are summed.
class VectorMac {
public:
    KORVIX_ONE_PASS_TARGET explicit VectorMac(Poly1305& mac) noexcept : mac_(mac) {
        using namespace lanes64;
        using namespace lanes64::poly_simd;
        unsigned every[W], last[W];
        for (unsigned l = 0; l < W; ++l) every[l] = W, last[l] = W - block_of_lane(l);
        const std::array<Limbs26, Poly1305::kPowers>& pw = mac.r_powers(W);
        lane_powers(pw, every, r_, s_);
        lane_powers(pw, last, rl_, sl_);
        const Limbs26 h0 = mac.h26();
        for (unsigned i = 0; i < 5; ++i) {
            std::uint64_t lanes[W] = {h0[i]};  // lane 0 takes block 0 of the first group
            h_[i] = from_lanes(lanes);
        }
    }
    KORVIX_INLINE KORVIX_ONE_PASS_TARGET void part(const std::uint8_t* p, unsigned r, bool last) noexcept {
        using namespace lanes64;
        using namespace lanes64::poly_simd;
        if (r >= kStep / (16 * W)) return;
        add_blocks(h_, p + 16 * W * r);
        if (last && r + 1 == kStep / (16 * W)) {
            mul_r(h_, rl_, sl_);
        } else {
            mul_r(h_, r_, s_);
        }
    }
    KORVIX_ONE_PASS_TARGET void finish() noexcept {
        std::array<std::uint64_t, 5> sums;
        for (unsigned i = 0; i < 5; ++i) sums[i] = lanes64::hsum(h_[i]);
        mac_.set_h26(sums);
    }

private:
    using V = lanes64::V;
    Poly1305& mac_;
    V h_[5], r_[5], s_[5], rl_[5], sl_[5];
};

// The hook chacha_columns calls between double rounds: `Mac`'s share of the
// step of ciphertext at p.
template <class Mac>
struct Absorb {
    Mac& mac;
    const std::uint8_t* p;
    bool last;  // the input's last step
    KORVIX_INLINE KORVIX_ONE_PASS_TARGET void operator()(unsigned r) noexcept { mac.part(p, r, last); }
};

// One step: 512 bytes of in XORed with the keystream from s[12] on into out,
// `between` run between the double rounds.
template <class Between>
KORVIX_INLINE KORVIX_ONE_PASS_TARGET void step(ChachaState& s, const std::uint8_t* in, std::uint8_t* out,
                                               Between& between) noexcept {
    lanes32::V init[16], x[16];
    lanes32::wide_init(s, init);
    lanes32::chacha_columns(x, init, between);
    lanes32::wide_xor(x, in, out);
    s[12] += kStep / 64;
}

// `steps` whole steps from s[12] on, with Mac absorbing all their ciphertext.
template <class Mac, bool Sealing>
KORVIX_ONE_PASS_TARGET void run_steps(ChachaState& s, const std::uint8_t* in, std::uint8_t* out, std::size_t steps,
                                      Poly1305& mac) noexcept {
    Mac m(mac);
    if constexpr (Sealing) {
        lanes32::NothingBetween nothing;
        step(s, in, out, nothing);
        for (std::size_t i = 1; i < steps; ++i) {
            Absorb<Mac> a{m, out + (i - 1) * kStep, false};
            step(s, in + i * kStep, out + i * kStep, a);
        }
        for (unsigned r = 0; r < 10; ++r) m.part(out + (steps - 1) * kStep, r, true);
    } else {
        for (std::size_t i = 0; i < steps; ++i) {
            Absorb<Mac> a{m, in + i * kStep, i + 1 == steps};
            step(s, in + i * kStep, out + i * kStep, a);
        }
    }
    m.finish();
}

template <bool Sealing>
KORVIX_ONE_PASS_TARGET void one_pass(const ChachaKey& key, Nonce nonce, Bytes in, MutBytes out,
                                     Poly1305& mac) noexcept {
    ChachaState s = chacha_state(key, 1, nonce);
    const std::size_t steps = in.size() / kStep;
    if (steps > 0) run_steps<VectorMac, Sealing>(s, in.data(), out.data(), steps, mac);
    // The last partial step (under 512 bytes) in turn.
    const Bytes rest_in = in.subspan(steps * kStep);
    const MutBytes rest_out = out.subspan(steps * kStep);
    if (!Sealing) mac.padded(rest_in);
    chacha20_xor_avx2(key, s[12], nonce, rest_in, rest_out);
    if (Sealing) mac.padded(rest_out);
    secure_wipe(s.data(), sizeof s);
}

}  // namespace

const ChachaOps kChachaAvx2OnePass = {ChachaBackend::Avx2OnePass, chacha20_xor_avx2, poly1305_blocks_avx2,
                                      one_pass<true>, one_pass<false>};

}  // namespace korvix::aead::detail

#endif  // __x86_64__
