// AesGcm (AES-256 and AES-128): key setup, backend choice and the checks common to every backend.
#include "aead/aes_gcm.hpp"

#include <atomic>
#include <cstring>

#include "aead/gcm_backends.hpp"
#include "base/cpu.hpp"
#include "base/secure.hpp"

namespace korvix::aead {

namespace detail {

constexpr Backend<GcmOps, GcmBackend> kGcmBackends[] = {
#if defined(__x86_64__)
    {GcmBackend::Vaes512, "vaes512",
     [](const CpuFeatures& f) noexcept { return f.aesni && f.pclmulqdq && f.avx512 && f.vaes && f.vpclmulqdq; },
     &kGcmVaes512},
    {GcmBackend::Vaes256, "vaes256",
     [](const CpuFeatures& f) noexcept { return f.aesni && f.pclmulqdq && f.avx2 && f.vaes && f.vpclmulqdq; },
     &kGcmVaes256},
    {GcmBackend::AesNi, "aesni", [](const CpuFeatures& f) noexcept { return f.aesni && f.pclmulqdq; }, &kGcmAesNi},
#endif
#if defined(__aarch64__)
    {GcmBackend::ArmV8, "armv8", [](const CpuFeatures& f) noexcept { return f.arm_aes && f.arm_pmull; }, &kGcmArmV8},
#endif
    {GcmBackend::Portable, "portable", kAnyCpu, &kGcmPortable},
};

constinit Dispatch<GcmOps, GcmBackend> gcm_dispatch{"aes_gcm", kGcmBackends};

}  // namespace detail

bool backend_available(GcmBackend b) noexcept { return detail::gcm_dispatch.available(b); }

GcmBackend best_backend() noexcept { return detail::gcm_dispatch.best(cpu_features()); }

namespace {
std::atomic<std::size_t> g_streaming_threshold{std::size_t{32} << 20};
}  // namespace

std::size_t gcm_streaming_threshold() noexcept { return g_streaming_threshold.load(std::memory_order_relaxed); }
void set_gcm_streaming_threshold(std::size_t bytes) noexcept {
    g_streaming_threshold.store(bytes, std::memory_order_relaxed);
}

// The backends keep round keys, counter blocks and keystream in registers that
// spill to their frames; every call into one is followed by a wipe of the
// stack it used. The deepest (VAES-256 sealing and its tail: eight 256-bit
// registers a step and sixteen to hold them) uses about 3.7 KiB with GCC 12
// at -O3 (-fstack-usage); 6 KiB leaves room for another compiler's spills.
constexpr std::size_t kBackendStackSpill = 6144;

// Whether a call takes the backend's streamed variant `fn`: the caller asked
// for it, the backend has one, and the output is large enough.
template <class Fn>
bool streamed(Fn fn, GcmOutput where, std::size_t n) noexcept {
    return where == GcmOutput::Streamed && fn != nullptr && n >= gcm_streaming_threshold();
}

template <std::size_t K>
AesGcm<K>::AesGcm(std::span<const std::uint8_t, K> key) noexcept : ops_(&detail::gcm_dispatch.ops()), ks_{} {
    setup(key);
}

template <std::size_t K>
AesGcm<K>::AesGcm(std::span<const std::uint8_t, K> key, GcmBackend b) noexcept
    : ops_(&detail::gcm_dispatch.ops_of(b)), ks_{} {
    setup(key);
}

template <std::size_t K>
void AesGcm<K>::setup(std::span<const std::uint8_t, K> key) noexcept {
    ops_->template for_key<K>().setup(key, ks_);
    wipe_stack_below<kBackendStackSpill>();
}

template <std::size_t K>
AesGcm<K>::~AesGcm() {
    wipe();
}

template <std::size_t K>
AesGcm<K>::AesGcm(AesGcm&& other) noexcept : ops_(other.ops_), ks_(other.ks_) {
    other.wipe();
}

template <std::size_t K>
AesGcm<K>& AesGcm<K>::operator=(AesGcm&& other) noexcept {
    if (this != &other) {
        ops_ = other.ops_;
        ks_ = other.ks_;
        other.wipe();
    }
    return *this;
}

template <std::size_t K>
void AesGcm<K>::wipe() noexcept {
    secure_wipe(&ks_, sizeof ks_);
}

template <std::size_t K>
GcmBackend AesGcm<K>::backend() const noexcept {
    return ops_->backend;
}

template <std::size_t K>
bool AesGcm<K>::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::span<std::uint8_t, 16> tag,
                     GcmOutput where) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) return false;
    const auto& ops = ops_->template for_key<K>();
    (streamed(ops.seal_streamed, where, in.size()) ? ops.seal_streamed : ops.seal)(ks_, nonce, aad, in, out, tag);
    wipe_stack_below<kBackendStackSpill>();
    return true;
}

template <std::size_t K>
bool AesGcm<K>::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                     std::span<std::uint8_t> out, GcmOutput where) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) {
        secure_wipe(out);
        return false;
    }
    const auto& ops = ops_->template for_key<K>();
    const bool ok =
        (streamed(ops.open_streamed, where, in.size()) ? ops.open_streamed : ops.open)(ks_, nonce, aad, in, tag, out);
    wipe_stack_below<kBackendStackSpill>();
    return ok;
}

template class AesGcm<32>;
template class AesGcm<16>;

}  // namespace korvix::aead
