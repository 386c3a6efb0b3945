// AES-GCM backends against each other (aead_checks.hpp): AES-256 with the
// case's key, AES-128 with its first 16 bytes.
#include "aead/aes_gcm.hpp"
#include "aead_checks.hpp"

namespace {

using korvix::aead::GcmBackend;

constexpr std::array<GcmBackend, 4> kBackends = {GcmBackend::Portable, GcmBackend::AesNi, GcmBackend::Vaes512,
                                                  GcmBackend::ArmV8};

}  // namespace

// The widest backend works in steps of 256 bytes: 1280 bytes reach several
// full steps and every tail while keeping each run short.
KORVIX_FUZZ_TARGET(aes_gcm_backends, 1280) {
    const korvix::fuzz::AeadCase c = korvix::fuzz::read_aead_case(data);
    korvix::fuzz::check_aead_backends<korvix::aead::Aes256Gcm, 32, GcmBackend>(c, kBackends,
                                                                              korvix::aead::backend_available);
    korvix::fuzz::check_aead_backends<korvix::aead::Aes128Gcm, 16, GcmBackend>(c, kBackends,
                                                                              korvix::aead::backend_available);
}
