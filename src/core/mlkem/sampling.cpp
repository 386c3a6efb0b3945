#include "mlkem/sampling.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/endian.hpp"
#include "base/secure.hpp"
#include "keccak/keccak_multi.hpp"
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

// Views of each row of an array of W byte arrays.
template <class Span, std::size_t W, class Row>
std::array<Span, W> rows(std::array<Row, W>& a, std::size_t n) noexcept {
    std::array<Span, W> out;
    for (std::size_t w = 0; w < W; ++w) out[w] = Span(a[w].data(), n);
    return out;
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

// One lane's job: a matrix entry (SampleNTT on SHAKE128: absorb rho || j || i,
// then one block per permutation until 256 coefficients are kept) or a noise
// polynomial (SamplePolyCBD on PRF_eta = SHAKE256(seed || nonce): one block
// of 136 bytes for eta = 2, two for eta = 3). Lanes of one state may run
// either job: the permutation is the same, only the rates differ.
class WorkLane {
public:
    bool active() const noexcept { return kind_ != Kind::Idle; }

    // Leaves lane w idle (zero). With `fresh`, the lane is already zero
    // (a new state): so for the starts below.
    template <std::size_t W>
    void idle(KeccakMulti<W>& s, std::size_t w, bool fresh) noexcept {
        if (!fresh) clear(s, w);
        kind_ = Kind::Idle;
    }

    // Starts SampleNTT(rho, idx) into *dest in lane w.
    template <std::size_t W>
    void start_entry(KeccakMulti<W>& s, std::size_t w, bool fresh, Seed rho, std::array<std::uint8_t, 2> idx,
                     Polynomial* dest) noexcept {
        if (!fresh) clear(s, w);
        kind_ = Kind::Entry;
        dest_ = dest;
        count_ = 0;
        // rho in words 0-3, then j, i and the SHAKE domain byte; the final
        // padding bit is the top bit of the rate's last word (byte 167).
        for (std::size_t i = 0; i < 4; ++i) s.lanes[i][w] = load_le64(rho.data() + 8 * i);
        s.lanes[4][w] = idx[0] | (std::uint64_t{idx[1]} << 8) | (std::uint64_t{kShakeDomainByte} << 16);
        s.lanes[kShake128Rate / 8 - 1][w] = std::uint64_t{0x80} << 56;
    }

    // Starts the noise job in lane w: seed || nonce, the SHAKE domain byte,
    // and the padding bit at byte 135.
    template <std::size_t W>
    void start_noise(KeccakMulti<W>& s, std::size_t w, bool fresh, Seed seed, const NoiseJob& job) noexcept {
        if (job.eta != 2 && job.eta != 3) unsupported_eta(job.eta);
        if (!fresh) clear(s, w);
        kind_ = Kind::Noise;
        noise_ = job;
        blocks_ = 0;
        for (std::size_t i = 0; i < 4; ++i) s.lanes[i][w] = load_le64(seed.data() + 8 * i);
        s.lanes[4][w] = job.nonce | (std::uint64_t{kShakeDomainByte} << 8);
        s.lanes[kShake256Rate / 8 - 1][w] = std::uint64_t{0x80} << 56;
    }

    // After a permutation, given the first 168 bytes of the lane's state:
    // takes them in; true when the job is complete (the lane is then idle).
    bool after(std::span<const std::uint8_t, kShake128Rate> block) noexcept {
        if (kind_ == Kind::Entry) {
            count_ = rej_uniform(coeffs_, count_, block);
            if (count_ < kN) return false;
            std::copy_n(coeffs_.begin(), kN, dest_->c.begin());
        } else if (noise_.eta == 2) {
            cbd_eta2(block.first<128>(), *noise_.out);
        } else if (blocks_++ == 0) {  // eta 3: 136 bytes, then 56 more
            std::copy_n(block.begin(), kShake256Rate, prf_.begin());
            return false;
        } else {
            std::copy_n(block.begin(), 192 - kShake256Rate, prf_.begin() + kShake256Rate);
            cbd_eta3(prf_, *noise_.out);
            secure_wipe(prf_.data(), prf_.size());
        }
        kind_ = Kind::Idle;
        return true;
    }

private:
    template <std::size_t W>
    static void clear(KeccakMulti<W>& s, std::size_t w) noexcept {
        for (std::size_t i = 0; i < 25; ++i) s.lanes[i][w] = 0;
    }

    enum class Kind : std::uint8_t { Idle, Entry, Noise };
    Kind kind_ = Kind::Idle;
    Polynomial* dest_ = nullptr;
    std::size_t count_ = 0;
    std::array<std::uint16_t, kN - 1 + kCandidatesPerBlock + kRejectionSlack> coeffs_;
    NoiseJob noise_{};
    std::size_t blocks_ = 0;
    std::array<std::uint8_t, 192> prf_;  // eta 3's PRF output: secret, wiped once used
};

using EntryTarget = std::pair<std::array<std::uint8_t, 2>, Polynomial*>;

// The jobs of one run, handed out in order as lanes come free: first the
// matrix entries 0 .. count - 1 (entry(e) gives the index bytes and
// destination of SampleNTT number e; they take three or more permutations
// each), then the noise jobs (one or two).
template <class EntryFn>
class Work {
public:
    Work(std::span<const std::uint8_t> rho, std::size_t count, EntryFn entry, const NoiseJobs& noise) noexcept
        : rho_(rho), count_(count), entry_(entry), noise_(noise) {}

    std::size_t left() const noexcept { return count_ + noise_.jobs.size() - next_; }

    // Whether four lanes would take about as few permutations as eight: when
    // the work (in blocks: about three per entry, one or two per noise job)
    // is no more than four times the longest job.
    bool fits_four_lanes() const noexcept {
        std::size_t blocks = 3 * count_, longest = count_ > 0 ? 3 : 0;
        for (const NoiseJob& job : noise_.jobs) {
            const std::size_t b = job.eta == 3 ? 2 : 1;
            blocks += b;
            longest = std::max(longest, b);
        }
        return blocks <= 4 * longest;
    }

    // The next job (or none) to lane w of s; `fresh` as for WorkLane.
    template <std::size_t W>
    void assign(KeccakMulti<W>& s, std::size_t w, WorkLane& lane, bool fresh = false) noexcept {
        if (next_ < count_) {
            const auto [idx, dest] = entry_(next_++);
            lane.start_entry(s, w, fresh, rho_.first<32>(), idx, dest);
        } else if (left() > 0) {
            lane.start_noise(s, w, fresh, noise_.seed.first<32>(), noise_.jobs[next_++ - count_]);
        } else {
            lane.idle(s, w, fresh);
        }
    }

private:
    std::span<const std::uint8_t> rho_;
    std::size_t count_;
    EntryFn entry_;
    NoiseJobs noise_;
    std::size_t next_ = 0;
};

// A four-way run goes on eight wide once the hash lane (if any) is done and
// more than this many lanes' worth of jobs are left (started or not).
constexpr std::size_t kWidenAbove = 5;

// Permutes s until every lane is idle and the hash (h != null: lane 0,
// which takes jobs once the hash is done) is complete. One block per
// permutation per lane; lanes with nothing left to do are spare. With
// `may_widen`, stops early and returns true where an eight-way run would
// finish the rest sooner (kWidenAbove).
template <std::size_t W, class WorkT>
bool run_lanes(KeccakMulti<W>& s, std::array<WorkLane, 8>& lanes, WorkT& work, HashLane* h, bool may_widen) noexcept {
    // The lanes' output blocks; they may be secret (hash and noise lanes).
    std::array<std::array<std::uint8_t, kShake128Rate>, W> blocks;
    const auto views = rows<std::span<std::uint8_t>>(blocks, kShake128Rate);
    struct WipeBlocks {
        decltype(blocks)& b;
        ~WipeBlocks() { secure_wipe(b.data(), sizeof b); }
    } wipe_blocks{blocks};
    bool lane0_free = h == nullptr;
    for (;;) {
        if (!lane0_free && h->done()) {
            lane0_free = true;
            work.assign(s, 0, lanes[0]);
        }
        unsigned active = 0;
        std::size_t busy = 0;
        if (!lane0_free) {
            h->feed(s);
            active |= 1u << HashLane::kLane;
        }
        for (std::size_t l = 0; l < W; ++l) {
            if (!lanes[l].active()) continue;
            active |= 1u << l;
            ++busy;
        }
        if (active == 0) return false;
        if (may_widen && lane0_free && busy + work.left() > kWidenAbove) return true;
        permute(s, active);
        keccak_extract_words(s, kShake128Rate / 8, views);
        if (!lane0_free) h->after(s, blocks[HashLane::kLane]);
        for (std::size_t l = 0; l < W; ++l) {
            if (lanes[l].active() && lanes[l].after(blocks[l])) work.assign(s, l, lanes[l]);
        }
    }
}

// Runs every job of `work` and the hash: eight wide from the start when the
// AVX-512 eight-way permutation is in use, there is no hash lane (whose
// length alone would set the number of permutations) and the jobs would not
// fit four lanes about as quickly (an eight-way permutation costs about 1.5
// four-way ones); otherwise four wide, widening once the hash is done if
// enough is left.
template <class EntryFn>
void run_work(std::span<const std::uint8_t> rho, std::size_t count, EntryFn entry, HashLane* h,
              const NoiseJobs& noise) noexcept {
    Work<EntryFn> work(rho, count, entry, noise);
    std::array<WorkLane, 8> lanes;
    const bool wide = keccak_backend() == KeccakBackend::Avx512;
    if (h == nullptr && wide && !work.fits_four_lanes()) {
        Wiped<KeccakX8> s;
        for (std::size_t l = 0; l < 8; ++l) work.assign(s.v, l, lanes[l], true);
        run_lanes(s.v, lanes, work, nullptr, false);
    } else {
        Wiped<KeccakX4> s;
        for (std::size_t l = h != nullptr ? 1 : 0; l < 4; ++l) work.assign(s.v, l, lanes[l], true);
        if (run_lanes(s.v, lanes, work, h, wide)) {
            Wiped<KeccakX8> s8;
            for (std::size_t i = 0; i < 25; ++i) std::copy_n(s.v.lanes[i].begin(), 4, s8.v.lanes[i].begin());
            for (std::size_t l = 4; l < 8; ++l) work.assign(s8.v, l, lanes[l], true);
            run_lanes(s8.v, lanes, work, nullptr, false);
        }
    }
    wipe_stack_below<kKeccakStackSpill>();
}

}  // namespace

// Entry (i, j) of A-hat is SampleNTT with index bytes (j, i).
void generate_matrix(Seed rho, std::size_t k, std::span<Polynomial> out, const NoiseJobs& noise) noexcept {
    run_work(
        rho, out.size(),
        [&](std::size_t e) {
            return EntryTarget{{static_cast<std::uint8_t>(e % k), static_cast<std::uint8_t>(e / k)}, &out[e]};
        },
        nullptr, noise);
}

// Entry (row, column) of the transpose is SampleNTT with index bytes (row, column).
void generate_matrix_transposed_with_hash(Seed rho, std::size_t k, std::span<Polynomial> out, const LaneHash& hash,
                                          const NoiseJobs& noise) noexcept {
    HashLane h(hash);
    run_work(
        rho, k * k,
        [&](std::size_t e) {
            return EntryTarget{{static_cast<std::uint8_t>(e / k), static_cast<std::uint8_t>(e % k)}, &out[e]};
        },
        &h, noise);
}

// Entry (row, j) of A-hat is SampleNTT with index bytes (j, row).
void generate_matrix_row_with_absorb(Seed rho, std::size_t k, std::size_t row, std::span<Polynomial> out,
                                     std::span<const std::uint8_t> prefix, KeccakState& sponge) noexcept {
    std::array<std::uint8_t, 32> no_output{};  // the lane stops before any output
    HashLane h({prefix, {}, kSha3DomainByte, no_output}, &sponge);
    run_work(rho, k,
             [&](std::size_t j) {
                 return EntryTarget{{static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(row)}, &out[j]};
             },
             &h, {});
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

std::size_t rej_uniform(std::span<std::uint16_t> out, std::size_t count, std::span<const std::uint8_t> buf) noexcept {
    return arith().rej_uniform(out.data(), count, buf.data(), buf.size());
}

// The noise jobs alone, on the same driver.
void sample_poly_cbd_batch(Seed seed, std::span<const NoiseJob> jobs) noexcept {
    run_work({}, 0, [](std::size_t) { return EntryTarget{}; }, nullptr, NoiseJobs{seed, jobs});
}

}  // namespace korvix::mlkem
