// ML-KEM parameter sets (FIPS 203, section 8) and the byte sizes they imply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvix {

// The three parameter sets, at positions 0, 1, 2; value = 512 + 256 * position.
enum class SecurityLevel : std::uint8_t { MlKem512 = 0, MlKem768 = 1, MlKem1024 = 2 };

inline constexpr SecurityLevel kDefaultLevel = SecurityLevel::MlKem768;

constexpr std::size_t level_index(SecurityLevel l) noexcept { return static_cast<std::size_t>(l); }
constexpr std::uint16_t level_value(SecurityLevel l) noexcept {
    return static_cast<std::uint16_t>(512 + 256 * level_index(l));
}
// Level name used in the JSON public-key document.
constexpr const char* level_name(SecurityLevel l) noexcept {
    switch (l) {
        case SecurityLevel::MlKem512: return "ML_KEM_512";
        case SecurityLevel::MlKem768: return "ML_KEM_768";
        case SecurityLevel::MlKem1024: return "ML_KEM_1024";
    }
    return "";
}
// Engine variant name, as shown in the KeyPair repr.
constexpr const char* level_variant_name(SecurityLevel l) noexcept {
    switch (l) {
        case SecurityLevel::MlKem512: return "MlKem512";
        case SecurityLevel::MlKem768: return "MlKem768";
        case SecurityLevel::MlKem1024: return "MlKem1024";
    }
    return "";
}
// 512/768/1024 -> level; false for any other value.
constexpr bool level_from_value(std::uint32_t value, SecurityLevel* out) noexcept {
    switch (value) {
        case 512: *out = SecurityLevel::MlKem512; return true;
        case 768: *out = SecurityLevel::MlKem768; return true;
        case 1024: *out = SecurityLevel::MlKem1024; return true;
        default: return false;
    }
}

// k: module rank; eta1/eta2: CBD widths; du/dv: capsule compression widths.
struct ParamSet {
    std::size_t k;
    std::size_t eta1;
    std::size_t eta2;
    std::size_t du;
    std::size_t dv;
};

inline constexpr std::uint16_t kQ = 3329;  // field modulus
inline constexpr std::size_t kN = 256;  // coefficients per polynomial
inline constexpr std::size_t kSeedBytes = 32;  // d, z, rho, sigma, m
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kPolyBytes = 384;  // 12-bit encoded polynomial

constexpr ParamSet params(SecurityLevel l) noexcept {
    switch (l) {
        case SecurityLevel::MlKem512: return {2, 3, 2, 10, 4};
        case SecurityLevel::MlKem768: return {3, 2, 2, 10, 4};
        case SecurityLevel::MlKem1024: return {4, 2, 2, 11, 5};
    }
    return {3, 2, 2, 10, 4};
}

constexpr std::size_t public_key_size(const ParamSet& p) noexcept { return 384 * p.k + 32; }
constexpr std::size_t secret_key_size(const ParamSet& p) noexcept { return 768 * p.k + 96; }
constexpr std::size_t capsule_size(const ParamSet& p) noexcept { return 32 * (p.du * p.k + p.dv); }

constexpr std::size_t public_key_size(SecurityLevel l) noexcept { return public_key_size(params(l)); }
constexpr std::size_t secret_key_size(SecurityLevel l) noexcept { return secret_key_size(params(l)); }
constexpr std::size_t capsule_size(SecurityLevel l) noexcept { return capsule_size(params(l)); }

static_assert(public_key_size(SecurityLevel::MlKem512) == 800);
static_assert(secret_key_size(SecurityLevel::MlKem768) == 2400);
static_assert(capsule_size(SecurityLevel::MlKem1024) == 1568);

}  // namespace korvix
