// ML-KEM (FIPS 203): every pairing of an arithmetic backend and a Keccak
// backend this CPU has (each portable, AVX2 or AVX-512) must produce the same
// key pair, capsule and shared secrets from the same seeds, and the same
// implicit-rejection secret for a damaged capsule.
//   d (32), z (32), m (32), level (1), byte position (2), XOR mask (1),
//   then an optional raw capsule (any bytes, used when long enough)
#include <array>
#include <vector>

#include "differential.hpp"
#include "keccak/keccak_multi.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/kem.hpp"

namespace {

using korvix::KeccakBackend;
using korvix::SecurityLevel;
using korvix::fuzz::Bytes;
using korvix::fuzz::Outcome;
using korvix::mlkem::ArithBackend;

// One pairing; the first (portable, portable) is the reference.
struct Backends {
    ArithBackend arith;
    KeccakBackend keccak;
};

constexpr std::array<Backends, 16> kBackends = [] {
    std::array<Backends, 16> all{};
    for (unsigned i = 0; i < 16; ++i) {
        all[i] = {static_cast<ArithBackend>(i / 4), static_cast<KeccakBackend>(i % 4)};
    }
    return all;
}();

bool available(Backends b) {
    return korvix::mlkem::arith_backend_available(b.arith) && korvix::keccak_backend_available(b.keccak);
}

struct Case {
    std::array<std::uint8_t, 32> d, z, m;
    SecurityLevel level;
    std::uint16_t position;
    std::uint8_t mask;
    Bytes raw_capsule;
};

Outcome run(Backends b, const Case& c) {
    // Verdicts go into the outcome (checks cannot return from here): the
    // reference run's verdicts are all checked to be true by the caller.
    Outcome o;
    o.add(korvix::mlkem::set_arith_backend(b.arith));
    o.add(korvix::set_keccak_backend(b.keccak));
    const korvix::KeyPairBytes kp = korvix::keygen_internal(c.d, c.z, c.level);
    o.add(kp.public_key);
    o.add(kp.secret_key);
    std::vector<std::uint8_t> capsule(korvix::capsule_size(c.level));
    std::array<std::uint8_t, 32> sent{}, received{};
    o.add(korvix::encaps_deterministic(kp.public_key, c.m, c.level, sent, capsule).ok());
    o.add(capsule);
    o.add(sent);
    o.add(korvix::decaps(capsule, kp.secret_key, c.level, received).ok());
    o.add(korvix::fuzz::equal(sent, received));
    // A damaged capsule (or the raw one): implicit rejection, the same on every backend.
    std::vector<std::uint8_t> other = capsule;
    if (c.raw_capsule.size() >= other.size()) {
        std::copy_n(c.raw_capsule.begin(), other.size(), other.begin());
    } else {
        other[c.position % other.size()] ^= c.mask;
    }
    o.add(korvix::decaps(other, kp.secret_key, c.level, received).ok());
    o.add(received);
    return o;
}

}  // namespace

KORVIX_FUZZ_TARGET(mlkem_backends, 1700) {
    korvix::fuzz::Input in(data);
    Case c;
    c.d = in.fixed<32>();
    c.z = in.fixed<32>();
    c.m = in.fixed<32>();
    c.level = static_cast<SecurityLevel>(in.u8() % 3);
    c.position = in.u16();
    c.mask = in.u8();
    c.raw_capsule = in.rest();
    const Backends before{korvix::mlkem::current_arith_backend(), korvix::keccak_backend()};
    Outcome reference;
    korvix::fuzz::check_backends_agree<Backends>(
        kBackends, available, [&](Backends b) { return run(b, c); }, &reference);
    for (const std::uint8_t verdict : reference.verdicts) KORVIX_FUZZ_CHECK(verdict == 1);
    KORVIX_FUZZ_CHECK(korvix::mlkem::set_arith_backend(before.arith));
    KORVIX_FUZZ_CHECK(korvix::set_keccak_backend(before.keccak));
}
