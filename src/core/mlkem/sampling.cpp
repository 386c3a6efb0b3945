#include "mlkem/sampling.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak_x4.hpp"
#include "keccak/sha3.hpp"
#include "keccak/shake_x4.hpp"
#include "mlkem/cbd.hpp"
#include "mlkem/arith.hpp"

namespace korvix::mlkem {
namespace {

[[noreturn]] void unsupported_eta(std::size_t eta) noexcept {
    std::fprintf(stderr, "unsupported eta value: %zu\n", eta);
    std::abort();
}

// Each output block of 168 bytes is 56 groups of 3 bytes, each giving two
// 12-bit candidates; reading whole blocks yields the same stream as reading
// 3 bytes at a time. Unused output bytes of the last block are discarded.
constexpr std::size_t kCandidatesPerBlock = 2 * kShake128Rate / 3;
// Blocks squeezed before the first look at the counts: 336 candidates, of
// which 256 or more are below q with probability above 0.99 (each one is,
// independently, with probability q / 4096 ~ 0.81).
constexpr std::size_t kFirstBlocks = 3;
// Room for the candidates of the first blocks, or of one more block after
// at most 255 kept, plus the vector parsers' slack.
constexpr std::size_t kRejBuffer =
    std::max(kFirstBlocks * kCandidatesPerBlock, kN - 1 + kCandidatesPerBlock) + kRejectionSlack;

using Seed = std::span<const std::uint8_t, 32>;

// Views of each row of an array of W byte arrays, as ShakeMulti takes them.
template <class Span, std::size_t W, class Row>
std::array<Span, W> rows(std::array<Row, W>& a, std::size_t n) noexcept {
    std::array<Span, W> out;
    for (std::size_t w = 0; w < W; ++w) out[w] = Span(a[w].data(), n);
    return out;
}

// Eight streams at once when the AVX-512 eight-way permutation is in use and
// at least five are wanted; four otherwise.
bool eight_way_pays(std::size_t wanted) noexcept {
    return wanted > 4 && keccak_backend() == KeccakBackend::Avx512;
}

// SampleNTT for the W index pairs idx[w] = (j, i), on W SHAKE128 streams. A
// null out[w] is a filler stream whose result is dropped.
template <std::size_t W>
void sample_ntt_multi(Seed rho, const std::array<std::array<std::uint8_t, 2>, W>& idx,
                      const std::array<Polynomial*, W>& out) noexcept {
    std::array<std::array<std::uint8_t, 34>, W> in;
    for (std::size_t w = 0; w < W; ++w) {
        std::copy(rho.begin(), rho.end(), in[w].begin());
        in[w][32] = idx[w][0];
        in[w][33] = idx[w][1];
    }
    ShakeMulti<W> xof(kShake128Rate, rows<std::span<const std::uint8_t>>(in, 34));
    std::array<std::array<std::uint8_t, kFirstBlocks * kShake128Rate>, W> buf;
    std::array<std::array<std::uint16_t, kRejBuffer>, W> coeffs;
    std::array<std::size_t, W> count{};
    // Filler streams, and later the finished ones, are spare lanes.
    unsigned active = 0;
    for (std::size_t w = 0; w < W; ++w) active |= (out[w] != nullptr ? 1u : 0u) << w;
    xof.squeeze_blocks(rows<std::span<std::uint8_t>>(buf, buf[0].size()), active);
    for (std::size_t w = 0; w < W; ++w) count[w] = out[w] != nullptr ? rej_uniform(coeffs[w], 0, buf[w]) : kN;
    while (*std::min_element(count.begin(), count.end()) < kN) {
        active = 0;
        for (std::size_t w = 0; w < W; ++w) active |= (count[w] < kN ? 1u : 0u) << w;
        xof.squeeze_blocks(rows<std::span<std::uint8_t>>(buf, kShake128Rate), active);
        for (std::size_t w = 0; w < W; ++w) {
            const auto block = std::span<const std::uint8_t>(buf[w]).first(kShake128Rate);
            if (count[w] < kN) count[w] = rej_uniform(coeffs[w], count[w], block);
        }
    }
    for (std::size_t w = 0; w < W; ++w) {
        if (out[w] != nullptr) std::copy_n(coeffs[w].begin(), kN, out[w]->c.begin());
    }
}

// Matrix entries first .. first + W - 1 (entry e at row e / k, column e % k)
// with index bytes (column, row), or (row, column) for the transpose.
template <std::size_t W>
void sample_entries(Seed rho, std::size_t k, bool transposed, std::size_t first,
                    std::span<Polynomial> out) noexcept {
    const std::size_t entries = out.size();
    std::array<std::array<std::uint8_t, 2>, W> idx{};
    std::array<Polynomial*, W> dest{};
    for (std::size_t w = 0; w < W; ++w) {
        const std::size_t e = std::min(first + w, entries - 1);
        const auto row = static_cast<std::uint8_t>(e / k), col = static_cast<std::uint8_t>(e % k);
        idx[w] = transposed ? std::array<std::uint8_t, 2>{row, col} : std::array<std::uint8_t, 2>{col, row};
        dest[w] = first + w < entries ? &out[e] : nullptr;
    }
    sample_ntt_multi<W>(rho, idx, dest);
}

void sample_matrix(Seed rho, std::size_t k, bool transposed, std::span<Polynomial> out) noexcept {
    for (std::size_t first = 0; first < out.size();) {
        if (eight_way_pays(out.size() - first)) {
            sample_entries<8>(rho, k, transposed, first, out);
            first += 8;
        } else {
            sample_entries<4>(rho, k, transposed, first, out);
            first += 4;
        }
    }
}

// PRF_eta(seed, nonce) = SHAKE256(seed || nonce, 64 * eta): 128 bytes (one
// block of 136) for eta = 2, 192 bytes (two blocks) for eta = 3, for up to W
// jobs; spare streams repeat the last job's input.
template <std::size_t W>
void noise_group(Seed seed, std::span<const NoiseJob> group) noexcept {
    const std::size_t n = group.size();
    Wiped<std::array<std::array<std::uint8_t, 33>, W>> in;
    std::size_t blocks = 1;
    for (std::size_t w = 0; w < W; ++w) {
        const NoiseJob& job = group[std::min(w, n - 1)];
        if (job.eta != 2 && job.eta != 3) unsupported_eta(job.eta);
        std::copy(seed.begin(), seed.end(), in.v[w].begin());
        in.v[w][32] = job.nonce;
        if (job.eta == 3) blocks = 2;
    }
    Wiped<std::array<std::array<std::uint8_t, 2 * kShake256Rate>, W>> prf_out;
    {
        ShakeMulti<W> prf(kShake256Rate, rows<std::span<const std::uint8_t>>(in.v, 33));
        prf.squeeze_blocks(rows<std::span<std::uint8_t>>(prf_out.v, blocks * kShake256Rate), (1u << n) - 1);
    }
    for (std::size_t w = 0; w < n; ++w) {
        const std::span<const std::uint8_t, 2 * kShake256Rate> b(prf_out.v[w]);
        if (group[w].eta == 2) {
            cbd_eta2(b.first<128>(), *group[w].out);
        } else {
            cbd_eta3(b.first<192>(), *group[w].out);
        }
    }
}

// XOR whole 64-bit words into lane w of a four-way state's byte view, from
// byte 0 (bytes.size() is a multiple of 8).
void lane_xor(KeccakX4& s, std::size_t w, std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); i += 8) s.lanes[i / 8][w] ^= load_le64(bytes.data() + i);
}

// One lane absorbing block after block of a || b, one block per
// permutation. Finishing: then the padding, and 32 bytes of output after the
// last block. Absorbing only (sponge != null): the whole blocks of a || b
// and nothing more, after which the lane's state goes to *sponge.
class HashLane {
public:
    explicit HashLane(const LaneHash& h, KeccakState* sponge = nullptr) noexcept
        : h_(h), sponge_(sponge), blocks_((h.a.size() + h.b.size()) / kShake256Rate + (sponge ? 0 : 1)) {
        if (blocks_ == 0) next_ = 1;  // nothing to absorb: *sponge stays the zero state
    }

    bool done() const noexcept { return next_ > blocks_; }

    // Before a permutation: XOR the next block (with the padding if last).
    void feed(KeccakX4& s) noexcept {
        if (next_ >= blocks_) return;
        const std::size_t start = next_ * kShake256Rate, total = h_.a.size() + h_.b.size();
        const std::size_t n = std::min(kShake256Rate, total - start);
        // Bytes [start, start + n) of a || b: a part of a, then a part of b.
        const std::size_t from_a = start < h_.a.size() ? std::min(n, h_.a.size() - start) : 0;
        if (from_a > 0) std::memcpy(block_.v.data(), h_.a.data() + start, from_a);
        if (n > from_a) std::memcpy(block_.v.data() + from_a, h_.b.data() + (start + from_a - h_.a.size()), n - from_a);
        if (sponge_ == nullptr && next_ + 1 == blocks_) {
            std::fill(block_.v.begin() + static_cast<std::ptrdiff_t>(n), block_.v.end(), std::uint8_t{0});
            block_.v[n] ^= h_.domain;
            block_.v[kShake256Rate - 1] ^= 0x80;
        }
        lane_xor(s, kLane, block_.v);
    }

    // After a permutation, given the state and the lane's byte view: the
    // output (or the state) once the last block has gone through.
    void after(const KeccakX4& s, std::span<const std::uint8_t> view) noexcept {
        if (done()) return;
        if (++next_ == blocks_) {
            if (sponge_ != nullptr) {
                for (std::size_t i = 0; i < 25; ++i) sponge_->lanes[i] = s.lanes[i][kLane];
                sponge_->pos = 0;
            } else {
                std::copy_n(view.begin(), 32, h_.out.begin());
            }
            next_ = blocks_ + 1;
        }
    }

    static constexpr std::size_t kLane = 0;

private:
    LaneHash h_;
    KeccakState* sponge_;
    std::size_t blocks_;
    std::size_t next_ = 0;
    Wiped<std::array<std::uint8_t, kShake256Rate>> block_;  // the input may be secret
};

// One lane sampling matrix entries one after another: absorb rho || j || i,
// then one block per permutation until 256 coefficients are kept.
class EntryLane {
public:
    bool active() const noexcept { return dest_ != nullptr; }

    // Starts SampleNTT(rho, idx) in lane w, or leaves the lane idle if dest is null.
    void start(KeccakX4& s, std::size_t w, Seed rho, std::array<std::uint8_t, 2> idx, Polynomial* dest) noexcept {
        dest_ = dest;
        count_ = 0;
        for (std::size_t i = 0; i < 25; ++i) s.lanes[i][w] = 0;
        if (dest == nullptr) return;
        // rho in words 0-3, then j, i and the SHAKE domain byte; the final
        // padding bit is the top bit of the rate's last word (byte 167).
        for (std::size_t i = 0; i < 4; ++i) s.lanes[i][w] = load_le64(rho.data() + 8 * i);
        s.lanes[4][w] = idx[0] | (std::uint64_t{idx[1]} << 8) | (std::uint64_t{kShakeDomainByte} << 16);
        s.lanes[kShake128Rate / 8 - 1][w] = std::uint64_t{0x80} << 56;
    }

    // After a permutation, given the lane's output block: parse it; true
    // when the entry is complete.
    bool after(std::span<const std::uint8_t> block) noexcept {
        count_ = rej_uniform(coeffs_, count_, block);
        if (count_ < kN) return false;
        std::copy_n(coeffs_.begin(), kN, dest_->c.begin());
        return true;
    }

private:
    Polynomial* dest_ = nullptr;
    std::size_t count_ = 0;
    std::array<std::uint16_t, kN - 1 + kCandidatesPerBlock + kRejectionSlack> coeffs_;
};

// Entries 0 .. count - 1 (entry(e) gives the index bytes and destination of
// SampleNTT number e) are handed to the three entry lanes in order as lanes
// come free; the permutations go on until every entry and the hash are done.
template <class EntryFn>
void run_lanes(Seed rho, std::size_t count, EntryFn entry, HashLane& h) noexcept {
    Wiped<KeccakX4> s;
    std::array<EntryLane, 3> lanes;
    std::size_t next = 0;
    const auto assign = [&](std::size_t l) {
        if (next < count) {
            const auto [idx, dest] = entry(next++);
            lanes[l].start(s.v, l + 1, rho, idx, dest);
        } else {
            lanes[l].start(s.v, l + 1, rho, {}, nullptr);
        }
    };
    for (std::size_t l = 0; l < 3; ++l) assign(l);
    const auto busy = [&] {
        return !h.done() || std::any_of(lanes.begin(), lanes.end(), [](const EntryLane& e) { return e.active(); });
    };
    // The four lanes' output blocks; the hash lane's may be secret.
    Wiped<std::array<std::array<std::uint8_t, kShake128Rate>, 4>> blocks;
    auto& b = blocks.v;
    while (busy()) {
        h.feed(s.v);
        unsigned active = h.done() ? 0u : 1u << HashLane::kLane;
        for (std::size_t l = 0; l < 3; ++l) active |= (lanes[l].active() ? 1u : 0u) << (l + 1);
        keccak_f1600_x4(s.v, active);
        keccak_extract_words(s.v, kShake128Rate / 8, {b[0], b[1], b[2], b[3]});
        h.after(s.v, b[HashLane::kLane]);
        for (std::size_t l = 0; l < 3; ++l) {
            if (lanes[l].active() && lanes[l].after(b[l + 1])) assign(l);
        }
    }
    wipe_stack_below<kKeccakStackSpill>();
}

using EntryTarget = std::pair<std::array<std::uint8_t, 2>, Polynomial*>;

}  // namespace

// Entry (row, column) of the transpose is SampleNTT with index bytes (row, column).
void generate_matrix_transposed_with_hash(Seed rho, std::size_t k, std::span<Polynomial> out,
                                          const LaneHash& hash) noexcept {
    HashLane h(hash);
    run_lanes(rho, k * k, [&](std::size_t e) {
        return EntryTarget{{static_cast<std::uint8_t>(e / k), static_cast<std::uint8_t>(e % k)}, &out[e]};
    }, h);
}

// Entry (row, j) of A-hat is SampleNTT with index bytes (j, row).
void generate_matrix_row_with_absorb(Seed rho, std::size_t k, std::size_t row, std::span<Polynomial> out,
                                     std::span<const std::uint8_t> prefix, KeccakState& sponge) noexcept {
    std::array<std::uint8_t, 32> no_output{};  // the lane stops before any output
    HashLane h({prefix, {}, kSha3DomainByte, no_output}, &sponge);
    run_lanes(rho, k, [&](std::size_t j) {
        return EntryTarget{{static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(row)}, &out[j]};
    }, h);
}

// Portable rejection parsing: every candidate is stored at the next free
// slot and kept by advancing the count when it is below q.
std::size_t detail::portable::rej_uniform(std::uint16_t* out, std::size_t count, const std::uint8_t* buf,
                                          std::size_t len) noexcept {
    for (std::size_t p = 0; p < len; p += 3) {
        const auto d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
        const auto d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
        out[count] = d1;
        count += d1 < kQ;
        out[count] = d2;
        count += d2 < kQ;
    }
    return count;
}

std::size_t rej_uniform(std::span<std::uint16_t> out, std::size_t count,
                        std::span<const std::uint8_t> buf) noexcept {
    return arith().rej_uniform(out.data(), count, buf.data(), buf.size());
}

void sample_ntt(Seed rho, std::uint8_t j, std::uint8_t i, Polynomial& out) noexcept {
    XofReader xof;
    const std::array<std::uint8_t, 2> idx{j, i};
    xof.absorb(rho);
    xof.absorb(idx);
    xof.finalize();
    std::array<std::uint8_t, kShake128Rate> block;
    std::array<std::uint16_t, kN - 1 + kCandidatesPerBlock + kRejectionSlack> coeffs;
    std::size_t count = 0;
    while (count < kN) {
        xof.read_block(block);
        count = rej_uniform(coeffs, count, block);
    }
    std::copy_n(coeffs.begin(), kN, out.c.begin());
}

void generate_matrix(Seed rho, std::size_t k, std::span<Polynomial> out) noexcept {
    sample_matrix(rho, k, false, out);
}

void generate_matrix_transposed(Seed rho, std::size_t k, std::span<Polynomial> out) noexcept {
    sample_matrix(rho, k, true, out);
}

void sample_poly_cbd(Seed seed, std::uint8_t n, std::size_t eta, Polynomial& out) noexcept {
    if (eta != 2 && eta != 3) unsupported_eta(eta);
    const NoiseJob job{&out, n, static_cast<std::uint8_t>(eta)};
    sample_poly_cbd_batch(seed, std::span(&job, 1));
}

// Jobs in groups of eight or four (see eight_way_pays).
void sample_poly_cbd_batch(Seed seed, std::span<const NoiseJob> jobs) noexcept {
    for (std::size_t first = 0; first < jobs.size();) {
        const std::size_t left = jobs.size() - first;
        if (eight_way_pays(left)) {
            noise_group<8>(seed, jobs.subspan(first, std::min<std::size_t>(8, left)));
            first += 8;
        } else {
            noise_group<4>(seed, jobs.subspan(first, std::min<std::size_t>(4, left)));
            first += 4;
        }
    }
}

}  // namespace korvix::mlkem
