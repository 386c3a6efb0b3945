// Constant-time check of the engine, run under valgrind memcheck by run.sh.
//
// Every secret input (seeds d, z and m, secret keys, AES keys, passwords,
// plaintexts, everything the OS generator returns) is marked undefined with a
// memcheck client request. Memcheck then reports every conditional branch,
// memory index or system call argument computed from one of them: exactly
// what constant-time code must not have. What the engine declassifies on
// purpose (ct::declassify: the matrix seed rho, a tag's verdict) and what an
// operation returns to its caller (public keys, capsules, packages, and, for
// the program's own sanity checks, shared secrets and plaintexts) is marked
// defined again.
//
// One run covers one configuration: the CPU features the engine may see, so
// that the run dispatches to one set of backends. Usage:
//   ct_check --list     the configurations' names
//   ct_check NAME       run every check under configuration NAME
//   ct_check --canary   branch on a secret once (memcheck must report it)
// Exit status: 0 (also when the CPU lacks the configuration's features: the
// run is skipped with a message), 2 when a functional check fails. Valgrind's
// own --error-exitcode reports the constant-time findings.
#include <valgrind/memcheck.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "base/cpu.hpp"
#include "hpke/hpke.hpp"
#include "hybrid.hpp"
#include "keccak/keccak_multi.hpp"
#include "key_wrap.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/kem.hpp"
#include "rng.hpp"
#include "sha2/hmac_sha256.hpp"
#include "sha2/sha256_backends.hpp"
#include "stream.hpp"
#include "x25519/x25519_backends.hpp"
#include "xwing/xwing.hpp"

namespace korvix {
// The real detection (cpu.cpp, compiled under this name by CMakeLists.txt).
const CpuFeatures& detected_cpu_features() noexcept;
}  // namespace korvix

namespace {

using korvix::CpuFeatures;
using korvix::ErrorKind;
using korvix::SecurityLevel;
using Bytes = std::vector<std::uint8_t>;

// One configuration: the CPU features left visible to the engine (where the
// CPU has them; every other feature is hidden). Adding a backend is one line.
struct Config {
    const char* name;
    CpuFeatures visible;
};

constexpr Config kConfigs[] = {
    {"portable", {}},
    {"aesni", {.aesni = true, .pclmulqdq = true}},
    // AVX2 lattice arithmetic (and, once present, the AVX2 Keccak paths).
    {"avx2", {.aesni = true, .pclmulqdq = true, .avx = true, .avx2 = true, .bmi2 = true}},
    // SHA-256 compression with SHA-NI (valgrind 3.19 hides SHA-NI from the
    // program, so under valgrind this configuration reports itself skipped).
    {"sha_ni", {.sha_ni = true}},
    // The X25519 ladder with AVX-512 IFMA (hidden by valgrind too: skipped there).
    {"ifma", {.avx = true, .avx2 = true, .avx512 = true, .avx512ifma = true}},
};

// CpuFeatures is a row of flags: combined byte by byte below.
static_assert(alignof(CpuFeatures) == 1 && sizeof(CpuFeatures) % sizeof(bool) == 0);
constexpr std::size_t kFlags = sizeof(CpuFeatures) / sizeof(bool);

using Flags = std::array<bool, kFlags>;

CpuFeatures g_features;  // what cpu_features() shows the engine; set in main

// --- secrets and what is public --------------------------------------------

void secret(std::span<const std::uint8_t> s) { (void)VALGRIND_MAKE_MEM_UNDEFINED(s.data(), s.size()); }
void reveal(std::span<const std::uint8_t> s) { (void)VALGRIND_MAKE_MEM_DEFINED(s.data(), s.size()); }

// Deterministic test bytes (SplitMix64): runs are reproducible.
std::uint64_t g_state = 0x6b6f7276697800ull;

void fill(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
        std::uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
}

Bytes public_bytes(std::size_t n) {
    Bytes b(n);
    fill(b);
    return b;
}

Bytes secret_bytes(std::size_t n) {
    Bytes b = public_bytes(n);
    secret(b);
    return b;
}

template <std::size_t N>
std::array<std::uint8_t, N> secret_array() {
    std::array<std::uint8_t, N> a;
    fill(a);
    secret(a);
    return a;
}

// --- functional sanity: the checks below really ran the paths they name ----

int g_failures = 0;

void expect(bool ok, const char* what, const char* where) {
    if (!ok) {
        std::fprintf(stderr, "ct_check: FAILED [%s] %s\n", where, what);
        ++g_failures;
    }
}

template <class T>
bool failed_with(const korvix::Result<T>& r, ErrorKind kind) {
    return !r.ok() && r.error().kind == kind;
}

// Compares two results, once the engine is done with both: reveals them first.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    reveal(a);
    reveal(b);
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// --- the checks --------------------------------------------------------------

// A key pair from secret seeds, its public parts revealed: the public key and,
// inside the secret key, the copy of the public key and its hash.
korvix::KeyPairBytes key_pair(SecurityLevel level) {
    const auto d = secret_array<32>(), z = secret_array<32>();
    korvix::KeyPairBytes keys = korvix::keygen_internal(d, z, level);
    reveal(keys.public_key);
    const std::size_t pk_at = korvix::secret_key_size(level) - korvix::public_key_size(level) - 64;
    reveal(std::span(keys.secret_key).subspan(pk_at, keys.public_key.size() + 32));
    return keys;
}

// ML-KEM keygen (from the generator and from given seeds), encaps, decaps of
// the capsule and of two altered ones (in the u part and in the v part), which
// take the implicit-rejection path.
void check_mlkem(SecurityLevel level) {
    const char* where = korvix::level_variant_name(level);
    auto drawn = korvix::keygen(level);
    expect(drawn.ok(), "generates a key pair", where);
    if (drawn.ok()) reveal(drawn.value().public_key);
    const korvix::KeyPairBytes keys = key_pair(level);
    const auto m = secret_array<32>();
    std::array<std::uint8_t, 32> sent, received;
    Bytes capsule(korvix::capsule_size(level));
    expect(korvix::encaps_deterministic(keys.public_key, m, level, sent, capsule).ok(), "encapsulates", where);
    reveal(capsule);
    expect(korvix::decaps(capsule, keys.secret_key, level, received).ok(), "decapsulates", where);
    expect(same(sent, received), "decapsulation recovers the shared secret", where);
    for (const std::size_t at : {std::size_t{0}, capsule.size() - 1}) {
        Bytes altered = capsule;
        altered[at] ^= 0x01;
        std::array<std::uint8_t, 32> rejected;
        expect(korvix::decaps(altered, keys.secret_key, level, rejected).ok(), "decapsulates altered", where);
        expect(!same(rejected, sent), "an altered capsule gives another secret", where);
    }
}

const char* backend_name(korvix::aead::GcmBackend b) {
    switch (b) {
        case korvix::aead::GcmBackend::Portable: return "portable";
        case korvix::aead::GcmBackend::AesNi: return "aes-ni";
        case korvix::aead::GcmBackend::Vaes512: return "vaes-512";
        case korvix::aead::GcmBackend::ArmV8: return "armv8";
    }
    return "?";
}

// One AEAD's seal and open (right and wrong tag) on the backend the
// configuration leads to, over lengths that reach every tail and bulk path
// (and, for ChaCha20-Poly1305, the Poly1305 padding and its vector path from
// 32 blocks on). The AVX-512 ChaCha20 and Poly1305 paths (which valgrind
// cannot run) share their rounds and Horner steps (chacha20_simd.inc,
// poly1305_simd.inc) and their branch structure, on lengths only, with the
// AVX2 ones it runs.
template <class Aead, std::size_t KeyBytes>
void check_aead(const char* where, const char* backend) {
    const auto key = secret_array<KeyBytes>();
    const Aead aead(key);
    std::printf("  %s backend: %s\n", where, backend);
    std::array<std::uint8_t, 12> nonce;
    fill(nonce);
    const Bytes aad = public_bytes(21);
    for (const std::size_t n : {0, 1, 16, 63, 129, 300, 700, 1000}) {
        const Bytes plaintext = secret_bytes(n);
        Bytes sealed(n), opened(n);
        std::array<std::uint8_t, 16> tag;
        expect(aead.seal(nonce, aad, plaintext, sealed, tag), "seals", where);
        reveal(sealed);
        reveal(tag);
        expect(aead.open(nonce, aad, sealed, tag, opened), "opens", where);
        expect(same(opened, plaintext), "round trip", where);
        tag[15] ^= 0x80;
        expect(!aead.open(nonce, aad, sealed, tag, opened), "refuses a changed tag", where);
    }
}

void check_aeads() {
    namespace aead = korvix::aead;
    const char* gcm = backend_name(aead::best_backend());
    check_aead<aead::Aes256Gcm, 32>("aes-256-gcm", gcm);
    check_aead<aead::Aes128Gcm, 16>("aes-128-gcm", gcm);
    static constexpr const char* kChachaNames[] = {"portable", "avx2", "avx512", "avx512ifma", "neon"};
    check_aead<aead::ChaCha20Poly1305, 32>("chacha20-poly1305",
                                           kChachaNames[static_cast<unsigned>(aead::chacha_best_backend())]);
}

// Password wrapping and unwrapping (right and wrong password), and HMAC with a
// key longer than the block, which is hashed first.
void check_key_wrap() {
    const char* where = "key wrap";
    const SecurityLevel level = SecurityLevel::MlKem768;
    const Bytes secret_key = secret_bytes(korvix::secret_key_size(level));
    const Bytes password = secret_bytes(24);
    std::array<std::uint8_t, korvix::kWrapSaltSize> salt;
    std::array<std::uint8_t, korvix::kWrapNonceSize> nonce;
    fill(salt);
    fill(nonce);
    auto blob = korvix::wrap_secret_key(secret_key, level, password, salt, nonce);
    expect(blob.ok(), "wraps", where);
    if (!blob.ok()) return;
    reveal(blob.value());
    auto unwrapped = korvix::unwrap_secret_key(blob.value(), password);
    expect(unwrapped.ok(), "unwraps", where);
    if (unwrapped.ok()) {
        expect(same(unwrapped.value().secret_key.span(), secret_key), "recovers the key", where);
    }
    Bytes wrong = password;
    wrong.back() ^= 0x01;
    expect(failed_with(korvix::unwrap_secret_key(blob.value(), wrong), ErrorKind::Decryption),
           "refuses a wrong password", where);

    const Bytes long_key = secret_bytes(200), message = secret_bytes(50);
    std::array<std::uint8_t, 32> mac;
    korvix::hmac_sha3_256(long_key, message, mac);
    reveal(mac);
}

// The Transit Package: encrypt (m and the nonce come from the generator,
// secret), decrypt, and decrypt with a changed capsule, tag or ciphertext.
void check_transit(SecurityLevel level) {
    const char* where = "transit";
    const korvix::KeyPairBytes keys = key_pair(level);
    const Bytes plaintext = secret_bytes(100);
    Bytes package(korvix::transit_package_size(level, plaintext.size()));
    expect(korvix::encrypt_hybrid(keys.public_key, plaintext, level, package).ok(), "encrypts", where);
    reveal(package);
    Bytes opened(plaintext.size());
    expect(korvix::decrypt_hybrid(package, keys.secret_key, level, opened).ok(), "decrypts", where);
    expect(same(opened, plaintext), "round trip", where);
    const std::size_t capsule = korvix::capsule_size(level);
    for (const std::size_t at : {std::size_t{0}, capsule + 12, package.size() - 1}) {
        Bytes altered = package;
        altered[at] ^= 0x01;
        expect(failed_with(korvix::Status(korvix::decrypt_hybrid(altered, keys.secret_key, level, opened)),
                           ErrorKind::Decryption),
               "refuses an altered package", where);
    }
}

// One stream: two data chunks (full and short) and the EOF marker, then the
// reading side, which first refuses an altered frame.
void check_stream() {
    const char* where = "stream";
    const auto key = secret_array<32>();
    std::array<std::uint8_t, 12> base_nonce;
    fill(base_nonce);
    constexpr std::uint32_t kChunk = 64;
    auto enc = korvix::StreamEncryptor::create(key, base_nonce, kChunk);
    auto dec = korvix::StreamDecryptor::create(key, base_nonce, kChunk);
    expect(enc.ok() && dec.ok(), "creates both sides", where);
    if (!enc.ok() || !dec.ok()) return;
    korvix::StreamEncryptor writer = enc.take();
    korvix::StreamDecryptor reader = dec.take();

    const Bytes chunks[] = {secret_bytes(kChunk), secret_bytes(10)};
    std::vector<Bytes> frames;
    for (const Bytes& chunk : chunks) {
        auto frame = writer.encrypt_chunk(chunk);
        expect(frame.ok(), "seals a chunk", where);
        if (!frame.ok()) return;
        reveal(frame.value());
        frames.push_back(frame.take());
    }
    std::array<std::uint8_t, korvix::kEofMarkerSize> marker;
    expect(std::move(writer).finalize(marker).ok(), "writes the EOF marker", where);
    reveal(marker);

    auto body = [](const Bytes& frame) { return std::span(frame).subspan(4, frame.size() - 20); };
    auto tag = [](const Bytes& frame) { return std::span(frame).last<16>(); };
    Bytes altered = frames[0];
    altered[4] ^= 0x01;
    expect(failed_with(reader.decrypt_chunk(body(altered), tag(altered)), ErrorKind::Decryption),
           "refuses an altered frame", where);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto opened = reader.decrypt_chunk(body(frames[i]), tag(frames[i]));
        expect(opened.ok(), "opens a chunk", where);
        if (!opened.ok()) return;
        expect(same(opened.value(), chunks[i]), "round trip", where);
    }
    expect(reader.process_eof(std::span(marker).last<16>()).ok() && reader.eof_seen(), "accepts the EOF marker",
           where);
}

// --- classical primitives: X25519, SHA-256, HMAC-SHA-256, HKDF-SHA-256 -------
// One self-contained block (main calls check_classical once).

// X25519 key pairs from secret scalars (the fixed-base comb), both sides of an
// exchange (the ladder), a low-order public key (refused: only the verdict is
// public), key generation from the generator; SHA-256, HMAC and HKDF over
// secret inputs whose lengths reach every padding case and both HMAC key paths.
void check_classical() {
    const char* where = "classical";
    const korvix::BackendChoice& sha = korvix::sha2_detail::sha256_dispatch;
    const korvix::BackendChoice& ladder = korvix::x25519_detail::x25519_dispatch;
    std::printf("  sha256 backend: %s, x25519 backend: %s\n", sha.name(sha.current_index()),
                ladder.name(ladder.current_index()));
    const auto a = secret_array<32>(), b = secret_array<32>();
    std::array<std::uint8_t, 32> pub_a, pub_b, shared_a, shared_b;
    korvix::x25519_base(a, pub_a);
    korvix::x25519_base(b, pub_b);
    reveal(pub_a);
    reveal(pub_b);
    expect(korvix::x25519(a, pub_b, shared_a).ok() && korvix::x25519(b, pub_a, shared_b).ok(), "exchanges", where);
    expect(same(shared_a, shared_b), "both sides agree", where);
    korvix::x25519_scalarmult(a, pub_b, shared_a);
    expect(same(shared_a, shared_b), "the unchecked ladder agrees", where);
    const std::array<std::uint8_t, 32> low_order{1};
    expect(!korvix::x25519(a, low_order, shared_a).ok(), "refuses a low-order public key", where);
    std::array<std::uint8_t, 32> drawn, drawn_pub;
    expect(korvix::x25519_generate(drawn, drawn_pub).ok(), "generates a key pair", where);
    reveal(drawn_pub);

    for (const std::size_t n : {0, 55, 56, 64, 65, 200}) {
        const Bytes message = secret_bytes(n);
        std::array<std::uint8_t, 32> digest, mac;
        korvix::sha256(message, digest);
        reveal(digest);
        for (const std::size_t key_len : {16, 100}) {  // 100: longer than a block, hashed first
            const Bytes key = secret_bytes(key_len);
            korvix::hmac_sha256(key, message, mac);
            reveal(mac);
            Bytes okm(n + 1);
            expect(korvix::hkdf_sha256(message, key, public_bytes(10), okm).ok(), "derives", where);
            reveal(okm);
        }
    }
}

// --- X-Wing and HPKE ------------------------------------------------------------
// One self-contained block (main calls check_xwing_hpke once).

// X-Wing from a secret seed: the public key, encapsulation with a secret
// eseed, decapsulation of the capsule and of a changed one (implicit
// rejection). HPKE for each KEM: DeriveKeyPair from secret ikm, SetupS with a
// secret ephemeral input and a secret PSK (base mode for the ML-KEM KEMs too),
// Seal of a secret plaintext, SetupR, Open (right and refused), Export; the
// KDFs HKDF-SHA256 and SHAKE256 and both AEAD families.
void check_xwing_hpke() {
    const char* where = "xwing/hpke";
    namespace hpke = korvix::hpke;
    const auto seed = secret_array<32>();
    const auto eseed = secret_array<64>();
    std::array<std::uint8_t, korvix::xwing::kPublicKeySize> pk;
    std::array<std::uint8_t, korvix::xwing::kCiphertextSize> ct;
    std::array<std::uint8_t, 32> ss, ss2;
    korvix::xwing::public_key_from_seed(seed, pk);
    reveal(pk);
    expect(korvix::xwing::encapsulate(pk, eseed, ct, ss).ok(), "X-Wing encapsulates", where);
    reveal(ct);
    expect(korvix::xwing::decapsulate(ct, seed, ss2).ok() && same(ss, ss2), "X-Wing round trip", where);
    ct[5] ^= 1;
    expect(korvix::xwing::decapsulate(ct, seed, ss2).ok() && !same(ss, ss2), "X-Wing implicit rejection", where);

    const struct {
        hpke::KemId kem;
        hpke::KdfId kdf;
        hpke::AeadId aead;
        bool psk;
    } suites[] = {
        {hpke::KemId::X25519, hpke::KdfId::HkdfSha256, hpke::AeadId::Aes128Gcm, true},
        {hpke::KemId::MlKem768, hpke::KdfId::Shake256, hpke::AeadId::ChaCha20Poly1305, false},
        {hpke::KemId::XWing, hpke::KdfId::HkdfSha256, hpke::AeadId::ChaCha20Poly1305, true},
        {hpke::KemId::MlKem512, hpke::KdfId::Shake256, hpke::AeadId::Aes256Gcm, true},
    };
    for (const auto& s : suites) {
        const hpke::Suite suite{s.kem, s.kdf, s.aead};
        Bytes sk(hpke::private_key_size(s.kem)), pk_r(hpke::public_key_size(s.kem)), enc(hpke::enc_size(s.kem));
        expect(hpke::derive_key_pair(s.kem, secret_bytes(40), sk, pk_r).ok(), "derives a key pair", where);
        reveal(pk_r);
        const Bytes psk = s.psk ? secret_bytes(32) : Bytes(), psk_id = s.psk ? public_bytes(4) : Bytes();
        constexpr std::size_t kPt = 70;
        const Bytes info = public_bytes(9), aad = public_bytes(5), pt = secret_bytes(kPt);
        const std::size_t eph = hpke::ephemeral_size(s.kem);
        const hpke::SetupInputs in{info, psk, psk_id};
        hpke::Context sender, recipient;
        expect(hpke::setup_sender(suite, pk_r, in, {}, secret_bytes(eph == 0 ? 32 : eph), enc, sender).ok(),
               "sets up a sender", where);
        reveal(enc);
        std::array<std::uint8_t, kPt + hpke::kTagSize> sealed;
        std::array<std::uint8_t, kPt> opened;
        expect(sender.seal(aad, pt, sealed).ok(), "seals", where);
        reveal(sealed);
        expect(hpke::setup_recipient(suite, enc, sk, in, {}, recipient).ok(), "sets up a recipient", where);
        auto changed = sealed;
        changed[0] ^= 1;
        expect(failed_with(recipient.open(aad, changed, opened), ErrorKind::Decryption), "refuses", where);
        expect(recipient.open(aad, sealed, opened).ok() && same(opened, pt), "opens", where);
        Bytes a(48), b(48);
        expect(sender.export_secret(info, a).ok() && recipient.export_secret(info, b).ok() && same(a, b), "exports",
               where);
    }
}

const Config* find_config(const char* name) {
    for (const Config& c : kConfigs) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

namespace korvix {

// The engine's view of the CPU: the detected features the configuration
// leaves visible.
const CpuFeatures& cpu_features() noexcept { return g_features; }

// The OS generator, replaced: deterministic bytes, marked secret (they are
// seeds, and the nonces an attacker may see are revealed with the output).
Status os_random(std::span<std::uint8_t> out) noexcept {
    fill(out);
    secret(out);
    return Ok{};
}

}  // namespace korvix

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Config& c : kConfigs) std::printf("%s\n", c.name);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--canary") == 0) {
        // A branch on a secret, which memcheck must report: run.sh checks that
        // it does, so the gate cannot pass for want of seeing anything.
        const auto s = secret_array<1>();
        if (s[0] & 1) __asm__ volatile("" ::: "memory");
        return 0;
    }
    const Config* config = argc == 2 ? find_config(argv[1]) : nullptr;
    if (config == nullptr) {
        std::fprintf(stderr, "usage: ct_check --list | ct_check CONFIGURATION\n");
        return 2;
    }
    const auto detected = std::bit_cast<Flags>(korvix::detected_cpu_features());
    const auto wanted = std::bit_cast<Flags>(config->visible);
    Flags visible;
    for (std::size_t i = 0; i < kFlags; ++i) {
        if (wanted[i] && !detected[i]) {
            std::printf("ct_check %s: SKIPPED, this CPU (as valgrind presents it) lacks its features\n",
                        config->name);
            return 0;
        }
        visible[i] = wanted[i] && detected[i];
    }
    g_features = std::bit_cast<CpuFeatures>(visible);
    if (!RUNNING_ON_VALGRIND) std::printf("ct_check: not under valgrind, functional checks only\n");

    static constexpr const char* kBackendNames[] = {"portable", "avx2", "avx512"};
    std::printf("ct_check %s (ML-KEM arithmetic: %s, Keccak: %s)\n", config->name,
                kBackendNames[static_cast<unsigned>(korvix::mlkem::current_arith_backend())],
                kBackendNames[static_cast<unsigned>(korvix::keccak_backend())]);
    for (const SecurityLevel level : {SecurityLevel::MlKem512, SecurityLevel::MlKem768, SecurityLevel::MlKem1024}) {
        check_mlkem(level);
        check_transit(level);
    }
    check_aeads();
    check_key_wrap();
    check_stream();
    check_classical();
    check_xwing_hpke();
    std::printf("ct_check %s: %s\n", config->name, g_failures == 0 ? "done" : "FUNCTIONAL FAILURES");
    return g_failures == 0 ? 0 : 2;
}
