// Wiping secrets with writes the compiler cannot remove, and self-wiping
// containers for key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace korvix {

// Overwrite n bytes with zeros. The memset is followed by a compiler barrier
// that claims to read the memory, so dead-store elimination cannot drop it.
inline void secure_wipe(void* p, std::size_t n) noexcept {
    if (n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

inline void secure_wipe(std::span<std::uint8_t> s) noexcept { secure_wipe(s.data(), s.size()); }

// Overwrites N bytes of stack below the caller's frame, where the frames of
// the functions it has just called lay: register spills of secrets (round
// keys, keystream, Keccak lanes) that no variable owns and no destructor
// wipes. Not inlined, so that its own frame lies below the caller's.
template <std::size_t N>
[[gnu::noinline]] void wipe_stack_below() noexcept {
    std::uint8_t area[N];
    secure_wipe(area, sizeof area);
}

// Wipe a vector's whole allocation (capacity, not only size), then free it.
inline void secure_release(std::vector<std::uint8_t>& v) noexcept {
    secure_wipe(v.data(), v.capacity());
    std::vector<std::uint8_t>().swap(v);
}

// Fixed-size secret that wipes itself on every exit path.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() noexcept : bytes_{} {}
    SecretArray(const SecretArray&) = delete;
    SecretArray& operator=(const SecretArray&) = delete;
    ~SecretArray() { secure_wipe(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes_); }
    std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

private:
    std::array<std::uint8_t, N> bytes_;
};

// Any trivially copyable value holding secrets (polynomials, hash states),
// wiped when it goes away. The value is `v`.
template <class T>
struct Wiped {
    T v{};
    Wiped() noexcept = default;
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { secure_wipe(&v, sizeof v); }
};

// Growable secret buffer: a byte vector that wipes its allocation when it dies.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    explicit SecretBytes(std::size_t n) : v_(n) {}
    explicit SecretBytes(std::vector<std::uint8_t>&& v) noexcept : v_(std::move(v)) {}
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            secure_release(v_);
            v_ = std::move(o.v_);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { secure_release(v_); }

    std::uint8_t* data() noexcept { return v_.data(); }
    const std::uint8_t* data() const noexcept { return v_.data(); }
    std::size_t size() const noexcept { return v_.size(); }
    std::span<std::uint8_t> span() noexcept { return v_; }
    std::span<const std::uint8_t> span() const noexcept { return v_; }
    void resize(std::size_t n) { v_.resize(n); }

private:
    std::vector<std::uint8_t> v_;
};

}  // namespace korvix
