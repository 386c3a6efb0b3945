// Differential checks between backends of one primitive: run the same work
// on every backend this CPU has and require identical outcomes. The first
// backend in the list is the reference (the portable one, always available).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "harness.hpp"

namespace korvix::fuzz {

// What one backend produced: verdicts and bytes, compared as a whole.
struct Outcome {
    std::vector<std::uint8_t> verdicts;  // 1 or 0
    std::vector<std::uint8_t> bytes;

    void add(bool verdict) { verdicts.push_back(verdict ? 1 : 0); }
    void add(std::span<const std::uint8_t> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
    bool operator==(const Outcome&) const = default;
};

// Calls run(backend) -> Outcome for each backend in `backends` that
// available(backend) admits, and fails the input unless all outcomes equal
// the first one. Returns that reference outcome through `reference`.
template <class Backend, class Available, class Run>
void check_backends_agree(std::span<const Backend> backends, Available available, Run run, Outcome* reference) {
    std::optional<Outcome> first;
    for (const Backend b : backends) {
        if (!available(b)) continue;
        Outcome o = run(b);
        if (!first) {
            first = std::move(o);
            continue;
        }
        KORVIX_FUZZ_CHECK(o == *first);
    }
    KORVIX_FUZZ_CHECK(first.has_value());
    *reference = std::move(*first);
}

}  // namespace korvix::fuzz
