// What every fuzz target shares: the target macro, the failure check and a
// reader that turns the fuzzer's bytes into parameters.
//
// One source, two builds:
//   KORVIX_FUZZ_LIBFUZZER defined (clang, fuzz/CMakeLists.txt): the target is
//     LLVMFuzzerTestOneInput; a failed check prints its text and aborts, so
//     libFuzzer reports it like a crash and keeps the input.
//   otherwise (the _korvix_testing module, any compiler): the target registers
//     itself by name; a failed check records its text and returns from the
//     function it is in; tests/engine/test_fuzz_corpus.py replays the seed corpus.
//
//   KORVIX_FUZZ_TARGET(name, max_len) {
//       korvix::fuzz::Input in(data);
//       ...
//       KORVIX_FUZZ_CHECK(result == expected);
//   }
// The body sees `data` (std::span<const std::uint8_t>). `max_len` is the
// target's default -max_len: the largest input worth trying.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace korvix::fuzz {

using Bytes = std::span<const std::uint8_t>;

using TargetFn = void (*)(Bytes data);

struct Target {
    const char* name;
    std::size_t max_len;
    TargetFn fn;
};

// Reports a failed check (see the two builds above).
void check_failed(const char* expr, const char* file, int line) noexcept;

#if !defined(KORVIX_FUZZ_LIBFUZZER)
// The targets compiled into this binary, in registration order.
std::vector<Target>& registered_targets();

struct TargetRegistrar {
    explicit TargetRegistrar(const Target& t) { registered_targets().push_back(t); }
};
#endif

// Consumes the fuzzer's bytes front to back. Reading past the end yields
// zeros and empty spans, so every input is a complete script.
class Input {
public:
    explicit Input(Bytes data) noexcept : rest_(data) {}

    std::uint8_t u8() noexcept {
        if (rest_.empty()) return 0;
        const std::uint8_t v = rest_[0];
        rest_ = rest_.subspan(1);
        return v;
    }
    std::uint16_t u16() noexcept {  // little-endian
        const std::uint8_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::uint32_t u32() noexcept {
        const std::uint16_t lo = u16();
        return lo | (static_cast<std::uint32_t>(u16()) << 16);
    }
    bool flag() noexcept { return (u8() & 1) != 0; }

    // Up to n bytes (fewer at the end of the input).
    Bytes take(std::size_t n) noexcept {
        n = std::min(n, rest_.size());
        const Bytes out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }
    // Exactly N bytes, zero-padded at the end of the input.
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() noexcept {
        std::array<std::uint8_t, N> out{};
        const Bytes b = take(N);
        if (!b.empty()) std::memcpy(out.data(), b.data(), b.size());
        return out;
    }
    // Everything that is left.
    Bytes rest() noexcept { return take(rest_.size()); }
    std::size_t remaining() const noexcept { return rest_.size(); }

private:
    Bytes rest_;
};

inline std::string_view as_text(Bytes b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline Bytes as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline bool equal(Bytes a, Bytes b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline bool all_zero(Bytes b) noexcept {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

}  // namespace korvix::fuzz

// Fails the current input unless `cond` holds; in the replay build it then
// returns from the enclosing function, which must return void.
#define KORVIX_FUZZ_CHECK(cond)                                      \
    do {                                                             \
        if (!(cond)) {                                               \
            ::korvix::fuzz::check_failed(#cond, __FILE__, __LINE__); \
            return;                                                  \
        }                                                            \
    } while (0)

#define KORVIX_FUZZ_CAT2(a, b) a##b
#define KORVIX_FUZZ_CAT(a, b) KORVIX_FUZZ_CAT2(a, b)

#if defined(KORVIX_FUZZ_LIBFUZZER)

namespace korvix::fuzz {
// Appends -max_len=<max_len> to libFuzzer's arguments unless one is given.
void default_max_len(int* argc, char*** argv, std::size_t max_len) noexcept;
}  // namespace korvix::fuzz

#define KORVIX_FUZZ_TARGET(name, max_len)                                                \
    static void KORVIX_FUZZ_CAT(fuzz_body_, name)(::korvix::fuzz::Bytes data);           \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {                       \
        ::korvix::fuzz::default_max_len(argc, argv, (max_len));                          \
        return 0;                                                                        \
    }                                                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) { \
        KORVIX_FUZZ_CAT(fuzz_body_, name)(::korvix::fuzz::Bytes(bytes, size));           \
        return 0;                                                                        \
    }                                                                                    \
    static void KORVIX_FUZZ_CAT(fuzz_body_, name)(::korvix::fuzz::Bytes data)

#else

#define KORVIX_FUZZ_TARGET(name, max_len)                                                                     \
    static void KORVIX_FUZZ_CAT(fuzz_body_, name)(::korvix::fuzz::Bytes data);                                \
    static const ::korvix::fuzz::TargetRegistrar KORVIX_FUZZ_CAT(                                             \
        fuzz_registrar_, name){::korvix::fuzz::Target{#name, (max_len), &KORVIX_FUZZ_CAT(fuzz_body_, name)}}; \
    static void KORVIX_FUZZ_CAT(fuzz_body_, name)(::korvix::fuzz::Bytes data)

#endif
