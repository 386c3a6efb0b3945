// ChaCha20-Poly1305 backends against each other (aead_checks.hpp).
#include "aead/chacha20poly1305.hpp"
#include "aead_checks.hpp"

namespace {

using korvix::aead::ChachaBackend;

constexpr std::array<ChachaBackend, 6> kBackends = {ChachaBackend::Portable,    ChachaBackend::Avx2,
                                                    ChachaBackend::Avx2OnePass, ChachaBackend::Avx512,
                                                    ChachaBackend::Avx512Ifma,  ChachaBackend::Neon};

}  // namespace

// The widest backend works in passes of 1024 bytes, then 256, the one-pass
// backend in steps of 512: 4700 bytes reach four passes of the one, nine
// steps of the other, and every tail.
KORVIX_FUZZ_TARGET(chacha20poly1305_backends, 4700) {
    const korvix::fuzz::AeadCase c = korvix::fuzz::read_aead_case(data);
    korvix::fuzz::check_aead_backends<korvix::aead::ChaCha20Poly1305, 32, ChachaBackend>(
        c, kBackends, korvix::aead::chacha_backend_available);
}
