// Engine error values. The engine never throws: every fallible operation
// returns a Result<T>, which holds either a value or an Error.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace korvix {

// The six error kinds the engine reports, in their fixed order, plus the
// internal fault for a broken invariant (no input is meant to reach it).
enum class ErrorKind : std::uint8_t {
    InvalidParameter = 0,
    Rng = 1,
    Decapsulation = 2,
    Decryption = 3,
    Base64Decode = 4,
    KeySerialization = 5,
    InternalFault = 6,
};

// A kind and a fixed message literal (never built at run time). Kind Rng
// carries no message of its own, nor does Decryption from AES-GCM (the
// bindings supply its text); other AEADs name themselves in theirs.
struct Error {
    ErrorKind kind;
    const char* message;
};

[[nodiscard]] constexpr Error invalid_parameter(const char* msg) noexcept { return {ErrorKind::InvalidParameter, msg}; }
[[nodiscard]] constexpr Error rng_error() noexcept { return {ErrorKind::Rng, nullptr}; }
[[nodiscard]] constexpr Error decryption_error() noexcept { return {ErrorKind::Decryption, nullptr}; }
[[nodiscard]] constexpr Error decryption_error(const char* msg) noexcept { return {ErrorKind::Decryption, msg}; }
[[nodiscard]] constexpr Error base64_error(const char* msg) noexcept { return {ErrorKind::Base64Decode, msg}; }
[[nodiscard]] constexpr Error key_serialization_error(const char* msg) noexcept {
    return {ErrorKind::KeySerialization, msg};
}
[[nodiscard]] constexpr Error internal_fault(const char* msg) noexcept { return {ErrorKind::InternalFault, msg}; }

struct Ok {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) noexcept : value_(std::move(value)), error_{} {}  // NOLINT: implicit by design
    Result(Error error) noexcept : value_(), error_(error) {}  // NOLINT

    bool ok() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & noexcept { return *value_; }
    const T& value() const& noexcept { return *value_; }
    T&& take() noexcept { return std::move(*value_); }
    const Error& error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

using Status = Result<Ok>;

}  // namespace korvix
