#include "mlkem/sampling.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak_multi.hpp"
#include "keccak/shake_multi.hpp"
#include "mlkem/arith.hpp"
#include "mlkem/cbd.hpp"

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

inline void permute(KeccakX4& s, unsigned active) noexcept { keccak_f1600_x4(s, active); }
inline void permute(KeccakX8& s, unsigned active) noexcept { keccak_f1600_x8(s, active); }

// XOR whole 64-bit words into lane w of a multi-way state's byte view, from
// byte 0 (bytes.size() is a multiple of 8).
template <std::size_t W>
void lane_xor(KeccakMulti<W>& s, std::size_t w, std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size(); i += 8) s.lanes[i / 8][w] ^= load_le64(bytes.data() + i);
}

// Lane 0 absorbing block after block of a || b, one block per permutation.
// Finishing: then the padding, and 32 bytes of output after the last block.
// Absorbing only (sponge != null): the whole blocks of a || b and nothing
// more, after which the lane's state goes to *sponge.
class HashLane {
public:
    static constexpr std::size_t kLane = 0;

    explicit HashLane(const LaneHash& h, KeccakState* sponge = nullptr) noexcept
        : h_(h), sponge_(sponge), blocks_((h.a.size() + h.b.size()) / kShake256Rate + (sponge ? 0 : 1)) {
        if (blocks_ == 0) next_ = 1;  // nothing to absorb: *sponge stays the zero state
    }

    bool done() const noexcept { return next_ > blocks_; }

    // Before a permutation: XOR the next block (with the padding if last).
    template <std::size_t W>
    void feed(KeccakMulti<W>& s) noexcept {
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
    template <std::size_t W>
    void after(const KeccakMulti<W>& s, std::span<const std::uint8_t> view) noexcept {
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
    template <std::size_t W>
    void start(KeccakMulti<W>& s, std::size_t w, Seed rho, std::array<std::uint8_t, 2> idx, Polynomial* dest) noexcept {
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
        dest_ = nullptr;
        return true;
    }

private:
    Polynomial* dest_ = nullptr;
    std::size_t count_ = 0;
    std::array<std::uint16_t, kN - 1 + kCandidatesPerBlock + kRejectionSlack> coeffs_;
};

using EntryTarget = std::pair<std::array<std::uint8_t, 2>, Polynomial*>;

// The one SampleNTT driver. Entries 0 .. count - 1 (entry(e) gives the index
// bytes and destination of SampleNTT number e) go to the entry lanes of a
// W-way state in order as lanes come free; with a hash lane (h != null) lane
// 0 carries it and the other W - 1 lanes sample. One block per permutation
// per lane; the permutations go on until every entry and the hash are done,
// and lanes with nothing left to do are spare.
template <std::size_t W, class EntryFn>
void run_lanes(Seed rho, std::size_t count, EntryFn entry, HashLane* h) noexcept {
    Wiped<KeccakMulti<W>> s;
    std::array<EntryLane, W> lanes;
    const std::size_t first = h != nullptr ? 1 : 0;
    std::size_t next = 0;
    const auto assign = [&](std::size_t l) {
        if (next < count) {
            const auto [idx, dest] = entry(next++);
            lanes[l].start(s.v, l, rho, idx, dest);
        } else {
            lanes[l].start(s.v, l, rho, {}, nullptr);
        }
    };
    for (std::size_t l = first; l < W; ++l) assign(l);
    // The lanes' output blocks; the hash lane's may be secret.
    Wiped<std::array<std::array<std::uint8_t, kShake128Rate>, W>> blocks;
    const auto views = rows<std::span<std::uint8_t>>(blocks.v, kShake128Rate);
    for (;;) {
        unsigned active = 0;
        if (h != nullptr && !h->done()) {
            h->feed(s.v);
            active |= 1u << HashLane::kLane;
        }
        for (std::size_t l = first; l < W; ++l) active |= (lanes[l].active() ? 1u : 0u) << l;
        if (active == 0) break;
        permute(s.v, active);
        keccak_extract_words(s.v, kShake128Rate / 8, views);
        if (h != nullptr) h->after(s.v, blocks.v[HashLane::kLane]);
        for (std::size_t l = first; l < W; ++l) {
            if (lanes[l].active() && lanes[l].after(blocks.v[l])) assign(l);
        }
    }
    wipe_stack_below<kKeccakStackSpill>();
}

// run_lanes eight wide where that pays (no hash lane: with one, its length
// sets the number of permutations, and four-way ones are cheaper).
template <class EntryFn>
void sample_entries(Seed rho, std::size_t count, EntryFn entry, HashLane* h) noexcept {
    if (h == nullptr && eight_way_pays(count)) return run_lanes<8>(rho, count, entry, h);
    run_lanes<4>(rho, count, entry, h);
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

}  // namespace

// Entry (i, j) of A-hat is SampleNTT with index bytes (j, i).
void generate_matrix(Seed rho, std::size_t k, std::span<Polynomial> out) noexcept {
    sample_entries(rho, out.size(), [&](std::size_t e) {
        return EntryTarget{{static_cast<std::uint8_t>(e % k), static_cast<std::uint8_t>(e / k)}, &out[e]};
    }, nullptr);
}

// Entry (row, column) of the transpose is SampleNTT with index bytes (row, column).
void generate_matrix_transposed_with_hash(Seed rho, std::size_t k, std::span<Polynomial> out,
                                          const LaneHash& hash) noexcept {
    HashLane h(hash);
    sample_entries(rho, k * k, [&](std::size_t e) {
        return EntryTarget{{static_cast<std::uint8_t>(e / k), static_cast<std::uint8_t>(e % k)}, &out[e]};
    }, &h);
}

// Entry (row, j) of A-hat is SampleNTT with index bytes (j, row).
void generate_matrix_row_with_absorb(Seed rho, std::size_t k, std::size_t row, std::span<Polynomial> out,
                                     std::span<const std::uint8_t> prefix, KeccakState& sponge) noexcept {
    std::array<std::uint8_t, 32> no_output{};  // the lane stops before any output
    HashLane h({prefix, {}, kSha3DomainByte, no_output}, &sponge);
    sample_entries(rho, k, [&](std::size_t j) {
        return EntryTarget{{static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(row)}, &out[j]};
    }, &h);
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
