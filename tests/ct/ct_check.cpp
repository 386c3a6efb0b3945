// Constant-time check of the engine, in two builds of this one program: for
// valgrind memcheck (run.sh) and with MemorySanitizer (msan.sh, clang,
// KORVIX_CT_MSAN). Valgrind runs the shipped code generation but cannot run
// AVX-512 or the SHA extensions; MemorySanitizer runs natively and so sees
// the AVX-512, VAES and SHA-NI backends, but needs the whole program built
// for it.
//
// Every secret input (seeds d, z and m, secret keys, AES keys, passwords,
// plaintexts, everything the OS generator returns) is marked undefined (a
// memcheck client request; __msan_poison). The checker then reports every
// conditional branch or memory index computed from one of them (memcheck also
// system call arguments): exactly what constant-time code must not have.
// Neither sees variable-time instructions (division). What the engine
// declassifies on purpose (ct::declassify: the matrix seed rho, a tag's
// verdict) and what an operation returns to its caller (public keys,
// capsules, packages, and, for the program's own sanity checks, shared
// secrets and plaintexts) is marked defined again.
//
// One run covers one configuration: the CPU features the engine may see, so
// that the run dispatches to one set of backends. Usage:
//   ct_check --list     the configurations' names (this build's)
//   ct_check NAME       run every check under configuration NAME
//   ct_check --canary   branch on secrets at kCanaryBranches places, all of
//                       which the checker must report (see canary())
// Exit status: 0 when every check ran, 77 when the run is skipped because
// the CPU (as the checker presents it) lacks a feature of the configuration
// (the message names it), 2 when a functional check fails. The checker's own
// exit code (--error-exitcode, MSAN_OPTIONS exitcode) reports the
// constant-time findings.
#if defined(KORVIX_CT_MSAN)
#include <sanitizer/msan_interface.h>
#else
#include <valgrind/memcheck.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aead/aes_gcm.hpp"
#include "aead/chacha20poly1305.hpp"
#include "aead/chacha_backends.hpp"
#include "aead/gcm_backends.hpp"
#include "age_payload.hpp"
#include "base/cpu.hpp"
#include "base/ct.hpp"
#include "chunked/chunked.hpp"
#include "chunked/derive.hpp"
#include "hpke/hpke.hpp"
#include "keccak/keccak_backends.hpp"
#include "keccak/sha3.hpp"
#include "key_wrap.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/kem.hpp"
#include "rng.hpp"
#include "sha2/hmac_sha256.hpp"
#include "sha2/hmac_sha512.hpp"
#include "sha2/sha256.hpp"
#include "sha2/sha256_backends.hpp"
#include "sha2/sha512.hpp"
#include "sha2/sha512_backends.hpp"
#include "stream.hpp"
#include "transit/transit.hpp"
#include "x25519/x25519.hpp"
#include "x25519/x25519_backends.hpp"
#include "xwing/xwing.hpp"

namespace {

using korvix::CpuFeatures;
using korvix::ErrorKind;
using korvix::SecurityLevel;
using Bytes = std::vector<std::uint8_t>;

// The checker a build runs under.
enum Checker : unsigned { kValgrind = 1u, kMsan = 2u };
#if defined(KORVIX_CT_MSAN)
constexpr Checker kChecker = kMsan;
constexpr const char* kCheckerName = "MemorySanitizer";
#else
constexpr Checker kChecker = kValgrind;
constexpr const char* kCheckerName = "valgrind";
#endif

// One configuration: the CPU features left visible to the engine (where the
// CPU has them; every other feature is hidden), or, for `native`, all that
// the CPU has, and the checkers that run it. Adding a backend is one line.
// Where the CPU lacks a feature the run is skipped.
//
// Valgrind cannot run AVX-512. MemorySanitizer follows a secret bit by bit
// through scalar multiplication and addition and loses it where carries go
// (Barrett reduction by a constant in the portable lattice arithmetic): it
// would be blind after that, so the portable configurations are valgrind's,
// whose propagation there is conservative. Vector lanes stay marked whole;
// publish() confirms, on every output, that the run's checker kept track.
struct Config {
    const char* name;
    unsigned checkers;
    CpuFeatures visible;
    bool native = false;
};

constexpr Config kConfigs[] = {
    {"portable", kValgrind, {}},
    {"aesni", kValgrind, {.aesni = true, .pclmulqdq = true}},
    // AVX2 lattice arithmetic, four-way Keccak and rejection parsing.
    {"avx2", kValgrind | kMsan, {.aesni = true, .pclmulqdq = true, .avx = true, .avx2 = true, .bmi2 = true}},
    // AVX-512 Keccak (one, four and eight states) beside the AVX2 lattice
    // arithmetic and AES-NI GCM: an AVX-512 CPU without VBMI2 or VAES.
    {"avx512", kMsan, {.aesni = true, .pclmulqdq = true, .avx = true, .avx2 = true, .bmi2 = true, .avx512 = true}},
    // Everything this CPU has, backends chosen as the library chooses them;
    // on an AVX-512 CPU: AVX-512 Keccak, the AVX-512 lattice backend (AVX2
    // with the VBMI2 rejection parser), VAES-512 GCM, and SHA-NI where it has it.
    {"native", kMsan, {}, true},
    // SHA-256 compression with SHA-NI, beside the avx2 backends (whose lattice
    // arithmetic MemorySanitizer follows). Valgrind 3.19 hides SHA-NI from the
    // program (CPUID says none, and the instructions would be illegal), so
    // MemorySanitizer's run is the one that checks it.
    {"sha_ni",
     kValgrind | kMsan,
     {.aesni = true, .pclmulqdq = true, .avx = true, .avx2 = true, .bmi2 = true, .sha_ni = true}},
    // The X25519 ladder on four 64-bit limbs (MULX, ADCX, ADOX), as on an
    // x86-64 CPU without AVX-512 IFMA.
    {"mulx", kValgrind, {.bmi2 = true, .adx = true}},
    // VAES-256 GCM (an AVX2 CPU with VAES and VPCLMULQDQ but no AVX-512, such
    // as AMD Zen 3). Valgrind 3.19 hides VAES and VPCLMULQDQ too (and cannot
    // decode them): skipped there, checked by MemorySanitizer.
    {"vaes256",
     kValgrind | kMsan,
     {.aesni = true, .pclmulqdq = true, .avx = true, .avx2 = true, .bmi2 = true, .vaes = true, .vpclmulqdq = true}},
    // The X25519 ladder with AVX-512 IFMA (hidden by valgrind too: skipped there).
    {"ifma", kValgrind, {.avx = true, .avx2 = true, .avx512 = true, .avx512ifma = true}},
};

// The exit status of a run skipped for want of a CPU feature (automake's).
constexpr int kSkipped = 77;

// --- secrets and what is public --------------------------------------------

// secret() marks bytes undefined, reveal() defined again; marked() tells
// whether every byte is still (at least partly) undefined (true when there is
// no checker to ask).
#if defined(KORVIX_CT_MSAN)
void secret(std::span<const std::uint8_t> s) { __msan_poison(s.data(), s.size()); }
void reveal(std::span<const std::uint8_t> s) { __msan_unpoison(s.data(), s.size()); }
bool marked(std::span<const std::uint8_t> s) {
    for (const std::uint8_t& b : s) {
        if (__msan_test_shadow(&b, 1) != 0) return false;
    }
    return true;
}
#else
void secret(std::span<const std::uint8_t> s) { (void)VALGRIND_MAKE_MEM_UNDEFINED(s.data(), s.size()); }
void reveal(std::span<const std::uint8_t> s) { (void)VALGRIND_MAKE_MEM_DEFINED(s.data(), s.size()); }
bool marked(std::span<const std::uint8_t> s) {
    if (!RUNNING_ON_VALGRIND || s.empty()) return true;
    std::vector<std::uint8_t> vbits(s.size());
    if (VALGRIND_GET_VBITS(s.data(), vbits.data(), s.size()) != 1) return false;
    for (const std::uint8_t v : vbits) {
        if (v == 0) return false;
    }
    return true;
}
#endif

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

// Reveals what an operation hands its caller. Its bytes from `from` on are
// computed from secrets: each must still be marked, or the checker lost
// track of the secrets on the way and saw nothing after that point.
void publish(std::span<const std::uint8_t> s, const char* where, std::size_t from = 0) {
    expect(marked(s.subspan(from)), "the output is still marked secret", where);
    reveal(s);
}

bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Compares two secret results, once the engine is done with both.
bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const char* where) {
    publish(a, where);
    publish(b, where);
    return equal_bytes(a, b);
}

// --- the checks --------------------------------------------------------------

// A key pair from secret seeds, its public parts revealed: the public key and,
// inside the secret key, the copy of the public key and its hash.
korvix::KeyPairBytes key_pair(SecurityLevel level) {
    const auto d = secret_array<32>(), z = secret_array<32>();
    korvix::KeyPairBytes keys = korvix::keygen_internal(d, z, level);
    publish(std::span(keys.public_key).first(keys.public_key.size() - 32), korvix::level_variant_name(level));
    reveal(keys.public_key);  // and rho, declassified by the engine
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
    if (drawn.ok()) {
        const std::span<const std::uint8_t> pk = drawn.value().public_key;
        publish(pk.first(pk.size() - 32), where);
    }
    const korvix::KeyPairBytes keys = key_pair(level);
    const auto m = secret_array<32>();
    std::array<std::uint8_t, 32> sent, received;
    Bytes capsule(korvix::capsule_size(level));
    expect(korvix::encaps_deterministic(keys.public_key, m, level, sent, capsule).ok(), "encapsulates", where);
    publish(capsule, where);
    expect(korvix::decaps(capsule, keys.secret_key, level, received).ok(), "decapsulates", where);
    expect(same(sent, received, where), "decapsulation recovers the shared secret", where);
    for (const std::size_t at : {std::size_t{0}, capsule.size() - 1}) {
        Bytes altered = capsule;
        altered[at] ^= 0x01;
        std::array<std::uint8_t, 32> rejected;
        expect(korvix::decaps(altered, keys.secret_key, level, rejected).ok(), "decapsulates altered", where);
        publish(rejected, where);
        expect(!equal_bytes(rejected, sent), "an altered capsule gives another secret", where);
    }
}

// Lengths that reach every tail and bulk path (and, for ChaCha20-Poly1305,
// the Poly1305 padding and its vector path from 32 blocks on).
constexpr std::size_t kAeadLengths[] = {0, 1, 16, 63, 129, 300, 700, 1000};
// ChaCha20-Poly1305's also reach several of the one-pass loop's 512-byte
// steps.
constexpr std::size_t kChachaLengths[] = {0, 1, 16, 63, 129, 300, 700, 1000, 1100, 4200};

// One AEAD's seal and open (right and wrong tag) on the backend the
// configuration leads to, or the one `choice` names.
template <class Aead, std::size_t KeyBytes, class... Choice>
void check_aead(const char* where, std::span<const std::size_t> lengths, Choice... choice) {
    const auto key = secret_array<KeyBytes>();
    const Aead aead(key, choice...);
    std::array<std::uint8_t, 12> nonce;
    fill(nonce);
    const Bytes aad = public_bytes(21);
    for (const std::size_t n : lengths) {
        const Bytes plaintext = secret_bytes(n);
        Bytes sealed(n), opened(n);
        std::array<std::uint8_t, 16> tag;
        expect(aead.seal(nonce, aad, plaintext, sealed, tag), "seals", where);
        publish(sealed, where);
        publish(tag, where);
        expect(aead.open(nonce, aad, sealed, tag, opened), "opens", where);
        expect(same(opened, plaintext, where), "round trip", where);
        tag[15] ^= 0x80;
        expect(!aead.open(nonce, aad, sealed, tag, opened), "refuses a changed tag", where);
    }
}

// AES-GCM's streamed writes (non-temporal stores where the backend has
// them), with the threshold at zero so that these lengths take them, into
// outputs that start 4 bytes into a cache line (each line put together from
// two pieces) and in place.
template <class Aead, std::size_t KeyBytes>
void check_gcm_streamed(const char* where) {
    using korvix::aead::GcmOutput;
    const std::size_t before = korvix::aead::gcm_streaming_threshold();
    korvix::aead::set_gcm_streaming_threshold(0);
    const auto key = secret_array<KeyBytes>();
    const Aead aead(key);
    std::array<std::uint8_t, 12> nonce;
    fill(nonce);
    for (const std::size_t n : {256, 300, 1000}) {
        const Bytes plaintext = secret_bytes(n);
        alignas(64) std::array<std::uint8_t, 1024 + 64> space{};
        const std::span<std::uint8_t> out = std::span(space).subspan(4, n);
        std::array<std::uint8_t, 16> tag;
        expect(aead.seal(nonce, {}, plaintext, out, tag, GcmOutput::Streamed), "seals streamed", where);
        publish(out, where);
        publish(tag, where);
        expect(aead.open(nonce, {}, out, tag, out, GcmOutput::Streamed), "opens streamed in place", where);
        expect(same(out, plaintext, where), "streamed round trip", where);
    }
    korvix::aead::set_gcm_streaming_threshold(before);
}

void check_aeads() {
    namespace aead = korvix::aead;
    check_aead<aead::Aes256Gcm, 32>("aes-256-gcm", kAeadLengths);
    check_aead<aead::Aes128Gcm, 16>("aes-128-gcm", kAeadLengths);
    check_gcm_streamed<aead::Aes256Gcm, 32>("aes-256-gcm streamed");
    // Every ChaCha20-Poly1305 backend the configuration shows (the two AVX2
    // ones share a configuration).
    for (const auto b : {aead::ChachaBackend::Portable, aead::ChachaBackend::Avx2, aead::ChachaBackend::Avx2OnePass,
                         aead::ChachaBackend::Avx512, aead::ChachaBackend::Avx512Ifma, aead::ChachaBackend::Neon}) {
        if (!aead::chacha_backend_available(b)) continue;
        const std::string where = std::string("chacha20-poly1305 ") + aead::detail::chacha_dispatch.entry_of(b)->name;
        check_aead<aead::ChaCha20Poly1305, 32>(where.c_str(), kChachaLengths, b);
    }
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
    publish(blob.value(), where, korvix::kWrapHeaderSize);
    auto unwrapped = korvix::unwrap_secret_key(blob.value(), password);
    expect(unwrapped.ok(), "unwraps", where);
    if (unwrapped.ok()) {
        expect(same(unwrapped.value().secret_key.span(), secret_key, where), "recovers the key", where);
    }
    Bytes wrong = password;
    wrong.back() ^= 0x01;
    expect(failed_with(korvix::unwrap_secret_key(blob.value(), wrong), ErrorKind::Decryption),
           "refuses a wrong password", where);

    const Bytes long_key = secret_bytes(200), message = secret_bytes(50);
    std::array<std::uint8_t, 32> mac;
    korvix::hmac_sha3_256(long_key, message, mac);
    publish(mac, where);
}

// One SHA-2 hash, one-shot over lengths around the block (padding in the same
// block or the next) and incrementally in uneven pieces; its HMAC with a
// short key and one longer than the block (hashed first); its HKDF with and
// without salt, expanded over several blocks.
template <class Hash, std::size_t Block, std::size_t Digest>
void check_sha2_hash(const char* where,
                     void (*hash)(std::span<const std::uint8_t>, std::span<std::uint8_t, Digest>) noexcept,
                     void (*mac)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                 std::span<std::uint8_t, Digest>) noexcept,
                     korvix::Status (*kdf)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                           std::span<const std::uint8_t>, std::span<std::uint8_t>) noexcept) {
    constexpr std::size_t kLengthField = Block / 8;  // 8 bytes in SHA-256, 16 in SHA-512
    std::array<std::uint8_t, Digest> out;
    for (const std::size_t n : {std::size_t{1}, Block - kLengthField - 1, Block - kLengthField, Block, 3 * Block + 8}) {
        hash(secret_bytes(n), out);
        publish(out, where);
    }
    const Bytes message = secret_bytes(3 * Block + 8);
    Hash h;  // pieces of 1, a block, and the rest
    h.update(std::span(message).first(1));
    h.update(std::span(message).subspan(1, Block));
    h.update(std::span(message).subspan(1 + Block));
    h.finish(out);
    publish(out, where);

    for (const std::size_t key_size : {std::size_t{32}, Block + 36}) {
        mac(secret_bytes(key_size), message, out);
        publish(out, where);
    }
    const Bytes ikm = secret_bytes(32), salt = public_bytes(16), info = public_bytes(10);
    for (const std::span<const std::uint8_t> s :
         {std::span<const std::uint8_t>(salt), std::span<const std::uint8_t>()}) {
        Bytes okm(100);
        expect(kdf(ikm, s, info, okm).ok(), "derives", where);
        publish(okm, where);
    }
}

void check_sha256() {
    check_sha2_hash<korvix::Sha256, korvix::kSha256BlockSize>("sha-256", korvix::sha256, korvix::hmac_sha256,
                                                              korvix::hkdf_sha256);
}

// SHA-512 as SHA-256, and HKDF-SHA-512's expand straight from a 16-byte key
// (chunked encryption's way).
void check_sha512() {
    const char* where = "sha-512";
    check_sha2_hash<korvix::Sha512, korvix::kSha512BlockSize>(where, korvix::sha512, korvix::hmac_sha512,
                                                              korvix::hkdf_sha512);
    const Bytes key = secret_bytes(16), info = public_bytes(10);
    Bytes okm(100);
    expect(korvix::hkdf_sha512_expand(key, info, okm).ok(), "expands", where);
    publish(okm, where);
}

// The Transit Package: encrypt (m and the nonce come from the generator,
// secret), decrypt, and decrypt with a changed capsule, tag or ciphertext.
void check_transit(SecurityLevel level) {
    const char* where = "transit";
    const korvix::KeyPairBytes keys = key_pair(level);
    const Bytes plaintext = secret_bytes(100);
    Bytes package(korvix::transit::package_size(level, plaintext.size()));
    expect(korvix::transit::encrypt(keys.public_key, plaintext, level, package).ok(), "encrypts", where);
    publish(package, where);
    Bytes opened(plaintext.size());
    expect(korvix::transit::decrypt(package, keys.secret_key, level, opened).ok(), "decrypts", where);
    expect(same(opened, plaintext, where), "round trip", where);
    const std::size_t capsule = korvix::capsule_size(level);
    for (const std::size_t at : {std::size_t{0}, capsule + 12, package.size() - 1}) {
        Bytes altered = package;
        altered[at] ^= 0x01;
        expect(failed_with(korvix::Status(korvix::transit::decrypt(altered, keys.secret_key, level, opened)),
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
        publish(frame.value(), where, 4);  // after the length
        frames.push_back(frame.take());
    }
    std::array<std::uint8_t, korvix::kEofMarkerSize> marker;
    expect(std::move(writer).finalize(marker).ok(), "writes the EOF marker", where);
    publish(marker, where, 4);  // after the length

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
        expect(same(opened.value(), chunks[i], where), "round trip", where);
    }
    expect(reader.process_eof(std::span(marker).last<16>()).ok() && reader.eof_seen(), "accepts the EOF marker", where);
    // A reader that seeks opens one frame alone at its index, whatever the running index.
    Bytes again(chunks[0].size());
    expect(reader.decrypt_chunk_at(0, body(frames[0]), tag(frames[0]), again).ok(), "opens a chunk at its index",
           where);
    publish(again, where);  // chunks[0] was published by the round trip above
    expect(equal_bytes(again, chunks[0]), "round trip at an index", where);
}

// Chunked encryption (Cobblestone-128 and -256): the key, base nonce and
// commitment derived from a secret input key, a run of two full chunks and
// the short final one sealed and opened again, a wrong commitment and an
// altered chunk refused (only the verdicts are public).
template <std::size_t KeyBytes>
void check_chunked(const char* where) {
    namespace ch = korvix::chunked;
    const auto input_key = secret_array<KeyBytes>();
    const Bytes context = public_bytes(9);
    std::array<std::uint8_t, ch::kSaltSize> salt;
    fill(salt);
    std::array<std::uint8_t, ch::kHeaderSize> header;
    auto sealer = ch::start_sealing<KeyBytes>(input_key, salt, context, header);
    expect(sealer.ok(), "derives a message key", where);
    if (!sealer.ok()) return;
    publish(header, where, ch::kSaltSize);  // the commitment
    const Bytes plain = secret_bytes(2 * ch::kChunkSize + 33);
    Bytes sealed(ch::sealed_run_size(plain.size(), true));
    expect(sealer.value().seal_run(5, plain, true, sealed).ok(), "seals a run", where);
    publish(sealed, where);

    auto opener = ch::start_opening<KeyBytes>(input_key, header, context);
    expect(opener.ok(), "checks the commitment", where);
    if (!opener.ok()) return;
    Bytes opened(plain.size());
    expect(opener.value().open_run(5, sealed, true, opened).ok(), "opens the run", where);
    expect(same(opened, plain, where), "round trip", where);
    Bytes altered = sealed;
    altered[ch::kSealedChunkSize + 7] ^= 0x01;
    expect(failed_with(opener.value().open_run(5, altered, true, opened), ErrorKind::Decryption),
           "refuses an altered chunk", where);
    header[ch::kHeaderSize - 1] ^= 0x01;
    expect(failed_with(ch::start_opening<KeyBytes>(input_key, header, context), ErrorKind::Decryption),
           "refuses a wrong commitment", where);
}

void check_chunked_suites() {
    check_chunked<16>("cobblestone-128");
    check_chunked<32>("cobblestone-256");
}

// The age payload: a run of inner chunks and a partial final one sealed under
// a secret file key, opened back as a run (stopping at an altered chunk) and
// as the final chunk; the header MAC checked (only the verdict is public).
void check_age_payload() {
    const char* where = "age payload";
    const auto file_key = secret_array<korvix::kAgeFileKeySize>();
    std::array<std::uint8_t, korvix::kAgePayloadNonceSize> nonce;
    fill(nonce);
    korvix::AgePayload writer(file_key, nonce), reader(file_key, nonce);
    const Bytes inner = secret_bytes(2 * korvix::kAgeChunkSize), last = secret_bytes(100);
    Bytes sealed(korvix::age_sealed_size(inner.size(), false)), sealed_last(korvix::age_sealed_size(last.size(), true));
    expect(writer.seal(inner, false, sealed).ok() && writer.seal(last, true, sealed_last).ok(), "seals", where);
    publish(sealed, where);
    publish(sealed_last, where);

    Bytes altered = sealed, opened(inner.size());
    altered[korvix::kAgeSealedChunkSize + 3] ^= 0x01;
    auto count = reader.open(altered, opened);
    expect(count.ok() && count.value() == 1, "stops at an altered chunk", where);
    count = reader.open(std::span(sealed).subspan(korvix::kAgeSealedChunkSize),
                        std::span(opened).subspan(korvix::kAgeChunkSize));
    expect(count.ok() && count.value() == 1, "opens the rest of the run", where);
    Bytes opened_last(last.size());
    expect(reader.open_final(sealed_last, opened_last).ok(), "opens the final chunk", where);
    expect(same(opened, inner, where) && same(opened_last, last, where), "round trip", where);

    const Bytes header = public_bytes(70);
    std::array<std::uint8_t, korvix::kAgeHeaderMacSize> mac;
    fill(mac);
    expect(!korvix::age_header_mac_matches(file_key, header, mac), "refuses a wrong header MAC", where);
}

// --- X25519 ------------------------------------------------------------------------

// X25519 key pairs from secret scalars (the fixed-base comb), both sides of an
// exchange (the ladder), a low-order public key (refused: only the verdict is
// public), key generation from the generator.
void check_x25519() {
    const char* where = "x25519";
    const auto a = secret_array<32>(), b = secret_array<32>();
    std::array<std::uint8_t, 32> pub_a, pub_b, shared_a, shared_b, unchecked;
    korvix::x25519::scalarmult_base(a, pub_a);
    korvix::x25519::scalarmult_base(b, pub_b);
    publish(pub_a, where);
    publish(pub_b, where);
    expect(korvix::x25519::dh(a, pub_b, shared_a).ok() && korvix::x25519::dh(b, pub_a, shared_b).ok(), "exchanges",
           where);
    korvix::x25519::scalarmult(a, pub_b, unchecked);
    expect(same(shared_a, shared_b, where), "both sides agree", where);
    publish(unchecked, where);
    expect(equal_bytes(unchecked, shared_a), "the unchecked ladder agrees", where);
    const std::array<std::uint8_t, 32> low_order{1};
    expect(!korvix::x25519::dh(a, low_order, shared_a).ok(), "refuses a low-order public key", where);
    std::array<std::uint8_t, 32> drawn, drawn_pub;
    expect(korvix::x25519::generate(drawn, drawn_pub).ok(), "generates a key pair", where);
    publish(drawn_pub, where);
}

// --- X-Wing and HPKE ------------------------------------------------------------

// An ML-KEM encapsulation key made from secrets: t-hat is, rho (its last 32
// bytes) the engine declassified.
void publish_ml_kem_key(std::span<const std::uint8_t> key, const char* where) {
    publish(key.first(key.size() - 32), where);
    reveal(key.last(32));
}

// X-Wing from a secret seed: the public key, encapsulation with a secret
// eseed, decapsulation of the capsule and of a changed one (implicit
// rejection). HPKE for each KEM: DeriveKeyPair from secret ikm, SetupS with a
// secret ephemeral input and a secret PSK (base mode for one ML-KEM suite),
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
    publish_ml_kem_key(std::span(pk).first(1184), where);
    publish(std::span(pk).subspan(1184), where);
    expect(korvix::xwing::encapsulate(pk, eseed, ct, ss).ok(), "X-Wing encapsulates", where);
    publish(ct, where);
    expect(korvix::xwing::decapsulate(ct, seed, ss2).ok() && same(ss, ss2, where), "X-Wing round trip", where);
    ct[5] ^= 1;
    expect(korvix::xwing::decapsulate(ct, seed, ss2).ok(), "X-Wing decapsulates a changed capsule", where);
    publish(ss2, where);
    expect(!equal_bytes(ss, ss2), "X-Wing implicit rejection", where);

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
        if (s.kem == hpke::KemId::X25519) {
            publish(pk_r, where);
        } else {
            publish_ml_kem_key(std::span(pk_r).first(pk_r.size() - (s.kem == hpke::KemId::XWing ? 32 : 0)), where);
            publish(std::span(pk_r).last(s.kem == hpke::KemId::XWing ? 32 : 0), where);
        }
        const Bytes psk = s.psk ? secret_bytes(32) : Bytes(), psk_id = s.psk ? public_bytes(4) : Bytes();
        constexpr std::size_t kPt = 70;
        const Bytes info = public_bytes(9), aad = public_bytes(5), pt = secret_bytes(kPt);
        const std::size_t eph = hpke::ephemeral_size(s.kem);
        const hpke::SetupInputs in{info, psk, psk_id};
        hpke::Context sender, recipient;
        expect(hpke::setup_sender(suite, pk_r, in, {}, secret_bytes(eph == 0 ? 32 : eph), enc, sender).ok(),
               "sets up a sender", where);
        publish(enc, where);
        std::array<std::uint8_t, kPt + hpke::kTagSize> sealed;
        std::array<std::uint8_t, kPt> opened;
        expect(sender.seal(aad, pt, sealed).ok(), "seals", where);
        publish(sealed, where);
        expect(hpke::setup_recipient(suite, enc, sk, in, {}, recipient).ok(), "sets up a recipient", where);
        auto changed = sealed;
        changed[0] ^= 1;
        expect(failed_with(recipient.open(aad, changed, opened), ErrorKind::Decryption), "refuses", where);
        expect(recipient.open(aad, sealed, opened).ok() && same(opened, pt, where), "opens", where);
        Bytes a(48), b(48);
        expect(sender.export_secret(info, a).ok() && recipient.export_secret(info, b).ok() && same(a, b, where),
               "exports", where);
    }
}

// --- the checks each configuration runs ---------------------------------------
//
// A primitive joins both gates (valgrind and MemorySanitizer) with one line
// in kChecks and a check_* function above that: draws its secrets from
// secret_bytes / secret_array (or the OS generator, whose output is secret),
// runs every operation on them with inputs that reach each code path (bulk
// and tail lengths, right and wrong tags or keys), hands what the operation
// gives its caller to publish() (or same()), and confirms with expect() that
// the paths ran. A check MemorySanitizer cannot follow in some configuration
// (publish() fails there without a report: scalar products whose high half
// is used, as in field arithmetic on 64-bit limbs) is kValgrind only until it
// has a vector backend.
void check_mlkem_levels() {
    for (const SecurityLevel level : {SecurityLevel::MlKem512, SecurityLevel::MlKem768, SecurityLevel::MlKem1024}) {
        check_mlkem(level);
    }
}

void check_transit_levels() {
    for (const SecurityLevel level : {SecurityLevel::MlKem512, SecurityLevel::MlKem768, SecurityLevel::MlKem1024}) {
        check_transit(level);
    }
}

struct Check {
    const char* name;
    void (*run)();
    unsigned checkers = kValgrind | kMsan;
};

constexpr Check kChecks[] = {
    {"ml-kem", check_mlkem_levels},  // keygen, encaps, decaps (valid and altered), every level
    {"transit", check_transit_levels},  // hybrid packages, every level
    {"aead", check_aeads},  // AES-256/128-GCM, ChaCha20-Poly1305 seal and open, bulk and tail lengths
    {"key-wrap", check_key_wrap},  // password wrapping, HMAC-SHA3
    {"sha-256", check_sha256},  // SHA-256, HMAC-SHA-256, HKDF-SHA-256
    {"sha-512", check_sha512},  // SHA-512, HMAC-SHA-512, HKDF-SHA-512
    {"stream", check_stream},  // chunked stream and its EOF marker
    {"chunked", check_chunked_suites},  // Cobblestone-128/-256: derivation, commitment, runs of chunks
    {"age-payload", check_age_payload},  // age payload runs, final chunk, header MAC
    // X25519's field arithmetic on 64-bit limbs is beyond MemorySanitizer (see above).
    {"x25519", check_x25519, kValgrind},  // comb, ladder, low-order refusal, key generation
    {"xwing-hpke", check_xwing_hpke, kValgrind},  // X-Wing, HPKE for four suites
};

// --- the canary ------------------------------------------------------------------

// A branch on b, which the checker must report.
[[gnu::noinline]] void planted_branch(std::uint8_t b) {
    if (b & 1) __asm__ volatile("" ::: "memory");
}

// Branches on a secret, then on values computed from one through the paths
// whose marking a checker could lose (the native Keccak, AES-GCM and SHA-256
// backends, the value barrier in ct_eq): the gate scripts fail unless the
// checker reports every one, so a gate cannot pass for want of seeing.
constexpr int kCanaryBranches = 5;

void canary() {
    const auto s = secret_array<32>();
    planted_branch(s[0]);
    std::array<std::uint8_t, 32> digest;
    korvix::sha3_256(s, digest);
    planted_branch(digest[0]);
    const korvix::aead::Aes256Gcm gcm(s);
    const std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag;
    expect(gcm.seal(nonce, {}, {}, {}, tag), "seals", "canary");
    planted_branch(tag[0]);
    // One secret byte hashed: followed lane by lane through the SHA
    // extensions, it would leave digest[1] (and most others) unmarked.
    korvix::sha256(std::span(s).first(1), digest);
    planted_branch(digest[1]);
    const std::array<std::uint8_t, 32> zero{};
    planted_branch(korvix::ct::ct_eq(s, zero));
}

const Config* find_config(const char* name) {
    for (const Config& c : kConfigs) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

// --- the engine's backend choice ---------------------------------------------
//
// The one place this program reaches into the engine's dispatch: it hides CPU
// features from the engine, so that each dispatch chooses as on such a CPU.

namespace korvix {
// The real detection (cpu.cpp, compiled under this name by CMakeLists.txt).
const CpuFeatures& detected_cpu_features() noexcept;
}  // namespace korvix

namespace {

CpuFeatures g_features;  // what cpu_features() shows the engine

// Every CPU feature by name, for the message of a skipped run.
constexpr std::pair<bool CpuFeatures::*, const char*> kFeatures[] = {
    {&CpuFeatures::aesni, "aesni"},
    {&CpuFeatures::pclmulqdq, "pclmulqdq"},
    {&CpuFeatures::avx, "avx"},
    {&CpuFeatures::avx2, "avx2"},
    {&CpuFeatures::bmi2, "bmi2"},
    {&CpuFeatures::adx, "adx"},
    {&CpuFeatures::avx512, "avx512"},
    {&CpuFeatures::vaes, "vaes"},
    {&CpuFeatures::vpclmulqdq, "vpclmulqdq"},
    {&CpuFeatures::avx512vbmi, "avx512vbmi"},
    {&CpuFeatures::avx512vbmi2, "avx512vbmi2"},
    {&CpuFeatures::sha_ni, "sha_ni"},
    {&CpuFeatures::avx512ifma, "avx512ifma"},
    {&CpuFeatures::arm_aes, "arm_aes"},
    {&CpuFeatures::arm_pmull, "arm_pmull"},
    {&CpuFeatures::arm_sha3, "arm_sha3"},
    {&CpuFeatures::arm_sha512, "arm_sha512"},
};
// CpuFeatures is a row of flags, each named above.
static_assert(sizeof(CpuFeatures) == std::size(kFeatures) * sizeof(bool));

// The features of the CPU as the checker presents it. Valgrind 3.19 clears
// the ADX bit of CPUID but carries out ADCX and ADOX (on any CPU: it
// translates them), so under valgrind ADX counts as present, and the mulx
// configuration runs.
CpuFeatures checker_cpu_features() {
    CpuFeatures f = korvix::detected_cpu_features();
#if !defined(KORVIX_CT_MSAN)
    if (RUNNING_ON_VALGRIND) f.adx = true;
#endif
    return f;
}

// The features `config` needs that the CPU (as the checker presents it)
// lacks, separated by spaces; empty if it has them all.
std::string missing_features(const Config& config) {
    const CpuFeatures detected = checker_cpu_features();
    std::string missing;
    for (const auto& [flag, name] : kFeatures) {
        if (config.visible.*flag && !(detected.*flag)) missing += missing.empty() ? name : std::string(" ") + name;
    }
    return missing;
}

// Shows the engine the features of `config` (before its first use of any),
// those the CPU has of them.
void show_features(const Config& config) {
    const CpuFeatures detected = checker_cpu_features();
    for (const auto& feature : kFeatures) {
        const auto flag = feature.first;
        g_features.*flag = detected.*flag && (config.native || config.visible.*flag);
    }
}

// Names the backend each dispatch chose; a primitive with a dispatch of its
// own adds it here.
void print_backends(const char* config) {
    const korvix::BackendChoice* const choices[] = {&korvix::keccak_dispatch,
                                                    &korvix::mlkem::arith_dispatch,
                                                    &korvix::aead::detail::gcm_dispatch,
                                                    &korvix::aead::detail::chacha_dispatch,
                                                    &korvix::sha2_detail::sha256_dispatch,
                                                    &korvix::sha2_detail::sha512_dispatch,
                                                    &korvix::x25519::detail::x25519_dispatch};
    std::printf("ct_check %s (", config);
    for (const korvix::BackendChoice* c : choices) {
        std::printf("%s%s: %s", c == choices[0] ? "" : ", ", c->primitive, c->name(c->current_index()));
    }
    std::printf(")\n");
}

}  // namespace

namespace korvix {

// The engine's view of the CPU: the features the configuration shows it.
const CpuFeatures& cpu_features() noexcept { return g_features; }

}  // namespace korvix

// --- the OS generator --------------------------------------------------------

namespace korvix {

// The OS generator, replaced: deterministic bytes, marked secret (they are
// seeds, and the nonces an attacker may see are revealed with the output).
Status os_random(std::span<std::uint8_t> out) noexcept {
    fill(out);
    secret(out);
    return Ok{};
}

}  // namespace korvix

int main(int argc, char** argv) {
    // Line by line: a checker may end the process without flushing stdio.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Config& c : kConfigs) {
            if (c.checkers & kChecker) std::printf("%s\n", c.name);
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--canary") == 0) {
        show_features(*find_config("native"));
        std::printf("ct_check --canary: %d planted branches\n", kCanaryBranches);
        canary();
        return g_failures == 0 ? 0 : 2;
    }
    const Config* config = argc == 2 ? find_config(argv[1]) : nullptr;
    if (config == nullptr) {
        std::fprintf(stderr, "usage: ct_check --list | ct_check --canary | ct_check CONFIGURATION\n");
        return 2;
    }
    if (const std::string missing = missing_features(*config); !missing.empty()) {
        std::printf("ct_check %s: skipped, this CPU (as %s presents it) lacks %s\n", config->name, kCheckerName,
                    missing.c_str());
        return kSkipped;
    }
    show_features(*config);
#if !defined(KORVIX_CT_MSAN)
    if (!RUNNING_ON_VALGRIND) std::printf("ct_check: not under valgrind, functional checks only\n");
#endif
    print_backends(config->name);
    for (const Check& check : kChecks) {
        if (check.checkers & kChecker) check.run();
    }
    std::printf("ct_check %s: %s\n", config->name, g_failures == 0 ? "done" : "FUNCTIONAL FAILURES");
    return g_failures == 0 ? 0 : 2;
}
