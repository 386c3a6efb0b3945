// ChaCha20Poly1305: backend choice, and the AEAD construction of RFC 8439 2.8
// common to every backend.
#include "aead/chacha20poly1305.hpp"

#include <cstring>

#include "aead/chacha_backends.hpp"
#include "aead/gcm_backends.hpp"  // gcm_finish_open: the tag check every AEAD here ends with
#include "base/cpu.hpp"
#include "base/secure.hpp"

namespace korvix::aead {

namespace detail {

constexpr Backend<ChachaOps, ChachaBackend> kChachaBackends[] = {
#if defined(__x86_64__)
    {ChachaBackend::Avx512Ifma, "avx512ifma", [](const CpuFeatures& f) noexcept { return f.avx512 && f.avx512ifma; },
     &kChachaAvx512Ifma},
    {ChachaBackend::Avx512, "avx512", [](const CpuFeatures& f) noexcept { return f.avx512; }, &kChachaAvx512},
    {ChachaBackend::Avx2OnePass, "avx2onepass", [](const CpuFeatures& f) noexcept { return f.avx2 && f.bmi2; },
     &kChachaAvx2OnePass},
    {ChachaBackend::Avx2, "avx2", [](const CpuFeatures& f) noexcept { return f.avx2; }, &kChachaAvx2},
#endif
#if defined(__aarch64__)
    {ChachaBackend::Neon, "neon", kAnyCpu, &kChachaNeon},  // Advanced SIMD: every AArch64 CPU
#endif
    {ChachaBackend::Portable, "portable", kAnyCpu, &kChachaPortable},
};

constinit Dispatch<ChachaOps, ChachaBackend> chacha_dispatch{"chacha20", kChachaBackends};

}  // namespace detail

namespace {

// The keystream and the key spill to the backends' frames; the widest
// (AVX-512, sixteen blocks of state and a 1 KiB tail buffer) uses under 3 KiB.
constexpr std::size_t kChachaStackSpill = 4096;

// Plaintext is encrypted and authenticated this many bytes at a time, so
// that Poly1305 reads the ciphertext while it is still in the core's caches
// (16 KiB measured a few percent faster than 4 KiB at 16 and 64 KiB).
constexpr std::size_t kChunk = 16384;
static_assert(kChunk % 64 == 0);

using detail::Bytes;
using detail::MutBytes;
using detail::Nonce;

// RFC 8439 2.6: the one-time Poly1305 key is the first half of block 0
// (computed by the backend: its short path is faster than the portable block).
std::span<const std::uint8_t, 32> one_time_key(SecretArray<64>& block0, const detail::ChachaOps& ops,
                                               const detail::ChachaKey& key, Nonce nonce) noexcept {
    ops.xor_stream(key, 0, nonce, block0.span(), block0.span());  // block0 starts as zeros
    return block0.span().first<32>();
}

// The Poly1305 side of one AEAD call (RFC 8439 2.8): keyed from block 0,
// fed the padded AAD, then the padded ciphertext, then both lengths.
struct AeadMac {
    SecretArray<64> block0;
    detail::Poly1305 mac;

    AeadMac(const detail::ChachaOps& ops, const detail::ChachaKey& key, Nonce nonce, Bytes aad) noexcept
        : block0(), mac(one_time_key(block0, ops, key, nonce), ops.poly_blocks) {
        mac.padded(aad);
    }

    void finish(std::size_t aad_len, std::size_t text_len, std::span<std::uint8_t, 16> tag) noexcept {
        std::uint8_t lengths[16];
        store_le64(lengths, aad_len);
        store_le64(lengths + 8, text_len);
        mac.blocks(lengths, 1);
        mac.finish(tag);
    }
};

// The AEAD body for backends without a one-pass loop: the keystream and
// Poly1305 over the ciphertext in turn, kChunk bytes at a time.
void two_pass(const detail::ChachaOps& ops, const detail::ChachaKey& key, Nonce nonce, Bytes in, MutBytes out,
              detail::Poly1305& mac, bool sealing) noexcept {
    std::uint32_t counter = 1;
    for (std::size_t off = 0; off < in.size(); off += kChunk, counter += kChunk / 64) {
        const std::size_t n = in.size() - off < kChunk ? in.size() - off : kChunk;
        if (!sealing) mac.padded(in.subspan(off, n));  // before an in-place decryption overwrites it
        ops.xor_stream(key, counter, nonce, in.subspan(off, n), out.subspan(off, n));
        if (sealing) mac.padded(out.subspan(off, n));
    }
}

}  // namespace

bool chacha_backend_available(ChachaBackend b) noexcept { return detail::chacha_dispatch.available(b); }

ChachaBackend chacha_best_backend() noexcept { return detail::chacha_dispatch.best(cpu_features()); }

void chacha20_xor(std::span<const std::uint8_t, 32> key, std::uint32_t counter, std::span<const std::uint8_t, 12> nonce,
                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out, ChachaBackend b) noexcept {
    detail::ChachaKey k;
    for (unsigned i = 0; i < 8; ++i) k[i] = load_le32(key.data() + 4 * i);
    detail::chacha_dispatch.ops_of(b).xor_stream(k, counter, nonce, in, out);
    secure_wipe(k.data(), sizeof k);
    wipe_stack_below<kChachaStackSpill>();
}

void poly1305_mac(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                  std::span<std::uint8_t, 16> tag, ChachaBackend b) noexcept {
    detail::Poly1305 mac(key, detail::chacha_dispatch.ops_of(b).poly_blocks);
    mac.message(message);
    mac.finish(tag);
}

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, 32> key) noexcept
    : ChaCha20Poly1305(key, detail::chacha_dispatch.id()) {}

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, 32> key, ChachaBackend b) noexcept
    : ops_(&detail::chacha_dispatch.ops_of(b)) {
    for (unsigned i = 0; i < 8; ++i) key_[i] = load_le32(key.data() + 4 * i);
}

ChaCha20Poly1305::~ChaCha20Poly1305() { secure_wipe(key_.data(), sizeof key_); }

ChachaBackend ChaCha20Poly1305::backend() const noexcept { return ops_->backend; }

bool ChaCha20Poly1305::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                            std::span<std::uint8_t, 16> tag) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) return false;
    {
        AeadMac mac(*ops_, key_, nonce, aad);
        if (ops_->seal_pass != nullptr) {
            ops_->seal_pass(key_, nonce, in, out, mac.mac);
        } else {
            two_pass(*ops_, key_, nonce, in, out, mac.mac, true);
        }
        mac.finish(aad.size(), in.size(), tag);
    }
    wipe_stack_below<kChachaStackSpill>();
    return true;
}

bool ChaCha20Poly1305::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> in, std::span<const std::uint8_t, 16> tag,
                            std::span<std::uint8_t> out) const noexcept {
    if (in.size() > kMaxPlaintext || out.size() != in.size()) {
        secure_wipe(out);
        return false;
    }
    std::uint8_t computed[16];
    {
        AeadMac mac(*ops_, key_, nonce, aad);
        if (ops_->open_pass != nullptr) {
            ops_->open_pass(key_, nonce, in, out, mac.mac);
        } else {
            two_pass(*ops_, key_, nonce, in, out, mac.mac, false);
        }
        mac.finish(aad.size(), in.size(), computed);
    }
    wipe_stack_below<kChachaStackSpill>();
    return detail::gcm_finish_open(computed, tag, out);
}

}  // namespace korvix::aead
