// Aes256Gcm: key setup, backend choice and the checks common to every backend.
#include "aead/aes_gcm.hpp"

#include <cstring>

#include "aead/gcm_backends.hpp"
#include "base/cpu.hpp"
#include "base/secure.hpp"

namespace korvix::aead {

namespace {

const detail::GcmOps* ops_for(GcmBackend b) noexcept {
    switch (b) {
        case GcmBackend::Portable: return &detail::kPortableOps;
#if defined(__x86_64__)
        case GcmBackend::AesNi: return &detail::kAesNiOps;
        case GcmBackend::Vaes512: return &detail::kVaes512Ops;
#elif defined(__aarch64__)
        case GcmBackend::ArmV8: return &detail::kArmV8Ops;
#endif
        default: break;
    }
    return &detail::kPortableOps;
}

}  // namespace

bool backend_available(GcmBackend b) noexcept {
#if defined(__x86_64__)
    const CpuFeatures& f = cpu_features();
    switch (b) {
        case GcmBackend::Portable: return true;
        case GcmBackend::AesNi: return f.aesni && f.pclmulqdq;
        case GcmBackend::Vaes512: return f.aesni && f.pclmulqdq && f.avx512 && f.vaes && f.vpclmulqdq;
        case GcmBackend::ArmV8: return false;
    }
    return false;
#elif defined(__aarch64__)
    const CpuFeatures& f = cpu_features();
    return b == GcmBackend::Portable || (b == GcmBackend::ArmV8 && f.arm_aes && f.arm_pmull);
#else
    return b == GcmBackend::Portable;
#endif
}

GcmBackend best_backend() noexcept {
    if (backend_available(GcmBackend::ArmV8)) return GcmBackend::ArmV8;
    if (backend_available(GcmBackend::Vaes512)) return GcmBackend::Vaes512;
    if (backend_available(GcmBackend::AesNi)) return GcmBackend::AesNi;
    return GcmBackend::Portable;
}

// The backends keep round keys, counter blocks and keystream in registers that
// spill to their frames; every call into one is followed by a wipe of the
// stack it used. The deepest (VAES-512 sealing and its tail) uses about
// 2.5 KiB (-fstack-usage).
constexpr std::size_t kBackendStackSpill = 4096;

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, 32> key) noexcept : Aes256Gcm(key, best_backend()) {}

Aes256Gcm::Aes256Gcm(std::span<const std::uint8_t, 32> key, GcmBackend b) noexcept
    : ops_(ops_for(b)), ks_{} {
    ops_->setup(key, ks_);
    wipe_stack_below<kBackendStackSpill>();
}

Aes256Gcm::~Aes256Gcm() { wipe(); }

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : ops_(other.ops_), ks_(other.ks_) { other.wipe(); }

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
    if (this != &other) {
        ops_ = other.ops_;
        ks_ = other.ks_;
        other.wipe();
    }
    return *this;
}

void Aes256Gcm::wipe() noexcept { secure_wipe(&ks_, sizeof ks_); }

GcmBackend Aes256Gcm::backend() const noexcept { return ops_->backend; }

bool Aes256Gcm::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                     std::span<std::uint8_t, 16> tag) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) return false;
    ops_->seal(ks_, nonce, aad, in, out, tag);
    wipe_stack_below<kBackendStackSpill>();
    return true;
}

bool Aes256Gcm::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                     std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                     std::span<std::uint8_t> out) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) {
        secure_wipe(out);
        return false;
    }
    const bool ok = ops_->open(ks_, nonce, aad, in, tag, out);
    wipe_stack_below<kBackendStackSpill>();
    return ok;
}

}  // namespace korvix::aead
