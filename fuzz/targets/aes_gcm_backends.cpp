// AES-GCM backends against each other (aead_checks.hpp): AES-256 with the
// case's key, AES-128 with its first 16 bytes. Then the streamed writes
// (GcmOutput::Streamed, with the threshold at zero so that every size takes
// them) on every backend, into an output that starts pos % 64 bytes into a
// buffer: the portable sealing's bytes, nothing written outside the output,
// a changed ciphertext byte refused with zeros left.
#include "aead/aes_gcm.hpp"
#include "aead_checks.hpp"

namespace {

using korvix::aead::GcmBackend;

constexpr std::array<GcmBackend, 5> kBackends = {GcmBackend::Portable, GcmBackend::AesNi, GcmBackend::Vaes256,
                                                 GcmBackend::Vaes512, GcmBackend::ArmV8};

// The threshold at zero for one run, then back.
class StreamEverything {
public:
    StreamEverything() noexcept : before_(korvix::aead::gcm_streaming_threshold()) {
        korvix::aead::set_gcm_streaming_threshold(0);
    }
    ~StreamEverything() { korvix::aead::set_gcm_streaming_threshold(before_); }
    StreamEverything(const StreamEverything&) = delete;
    StreamEverything& operator=(const StreamEverything&) = delete;

private:
    std::size_t before_;
};

template <class Aead, std::size_t KeyBytes>
void check_streamed(const korvix::fuzz::AeadCase& c) {
    using korvix::aead::GcmOutput;
    const std::span<const std::uint8_t, KeyBytes> key(c.key.data(), KeyBytes);
    const std::size_t n = c.plaintext.size(), off = c.pos % 64, margin = 64;
    bool ok = false;
    const auto sealed =
        korvix::fuzz::aead_seal(Aead(key, GcmBackend::Portable), c.nonce, c.aad, c.plaintext, false, &ok);
    const StreamEverything stream;
    for (const GcmBackend b : kBackends) {
        if (!korvix::aead::backend_available(b)) continue;
        const Aead g(key, b);
        std::vector<std::uint8_t> buf(off + n + 16 + margin, 0x5A);
        const std::span<std::uint8_t> out = std::span(buf).subspan(off, n);
        const std::span<std::uint8_t, 16> tag = std::span(buf).subspan(off + n).template first<16>();
        if (c.in_place) std::copy(c.plaintext.begin(), c.plaintext.end(), out.begin());
        KORVIX_FUZZ_CHECK(
            g.seal(c.nonce, c.aad, c.in_place ? korvix::fuzz::Bytes(out) : c.plaintext, out, tag, GcmOutput::Streamed));
        KORVIX_FUZZ_CHECK(korvix::fuzz::equal(std::span(buf).subspan(off, n + 16), sealed));
        const auto untouched = [&](std::size_t end) {
            for (std::size_t i = 0; i < buf.size(); ++i) {
                if (i < off || i >= end) KORVIX_FUZZ_CHECK(buf[i] == 0x5A);
            }
        };
        untouched(off + n + 16);
        // Open the ciphertext just written, in place: the plaintext comes back.
        KORVIX_FUZZ_CHECK(g.open(c.nonce, c.aad, out, tag, out, GcmOutput::Streamed));
        KORVIX_FUZZ_CHECK(korvix::fuzz::equal(out, c.plaintext));
        // A changed ciphertext byte (when there is one) is refused, leaving zeros.
        if (n != 0) {
            std::vector<std::uint8_t> bad(sealed.begin(), sealed.end());
            bad[c.pos % n] ^= 1;
            std::fill(buf.begin(), buf.end(), 0x5A);
            const korvix::fuzz::Bytes bad_body = korvix::fuzz::Bytes(bad).first(n);
            KORVIX_FUZZ_CHECK(
                !g.open(c.nonce, c.aad, bad_body, std::span(bad).template last<16>(), out, GcmOutput::Streamed));
            KORVIX_FUZZ_CHECK(korvix::fuzz::all_zero(out));
            untouched(off + n);
        }
    }
}

}  // namespace

// The widest backend works in steps of 256 bytes: 1280 bytes reach several
// full steps and every tail while keeping each run short.
KORVIX_FUZZ_TARGET(aes_gcm_backends, 1280) {
    const korvix::fuzz::AeadCase c = korvix::fuzz::read_aead_case(data);
    korvix::fuzz::check_aead_backends<korvix::aead::Aes256Gcm, 32, GcmBackend>(c, kBackends,
                                                                               korvix::aead::backend_available);
    korvix::fuzz::check_aead_backends<korvix::aead::Aes128Gcm, 16, GcmBackend>(c, kBackends,
                                                                               korvix::aead::backend_available);
    check_streamed<korvix::aead::Aes256Gcm, 32>(c);
    check_streamed<korvix::aead::Aes128Gcm, 16>(c);
}
