// ChaCha20-Poly1305 backends against each other (aead_checks.hpp).
#include "aead/chacha20poly1305.hpp"
#include "aead_checks.hpp"

namespace {

using korvix::aead::ChachaBackend;

constexpr std::array<ChachaBackend, 5> kBackends = {ChachaBackend::Portable, ChachaBackend::Avx2, ChachaBackend::Avx512,
                                                    ChachaBackend::Avx512Ifma, ChachaBackend::Neon};

}  // namespace

// The widest backend works in passes of 1024 bytes, then 256: 2600 bytes
// reach two full passes and every tail.
KORVIX_FUZZ_TARGET(chacha20poly1305_backends, 2600) {
    const korvix::fuzz::AeadCase c = korvix::fuzz::read_aead_case(data);
    korvix::fuzz::check_aead_backends<korvix::aead::ChaCha20Poly1305, 32, ChachaBackend>(
        c, kBackends, korvix::aead::chacha_backend_available);
}
