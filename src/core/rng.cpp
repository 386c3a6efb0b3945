#include "rng.hpp"

#if defined(_WIN32)
#include <windows.h>
extern "C" BOOL WINAPI ProcessPrng(PBYTE pbData, SIZE_T cbData);
#elif defined(__linux__)
#include <sys/random.h>
#else
#include <unistd.h>
#endif

namespace korvix {

Status os_random(std::span<std::uint8_t> out) noexcept {
    if (out.empty()) return Ok{};
#if defined(_WIN32)
    if (!ProcessPrng(out.data(), out.size())) return rng_error();
    return Ok{};
#elif defined(__linux__)
    // Requests here are at most a few dozen bytes; getrandom fills requests of
    // up to 256 bytes completely unless it fails. A short count is a failure.
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return rng_error();
    return Ok{};
#else
    if (out.size() > 256 || getentropy(out.data(), out.size()) != 0) return rng_error();
    return Ok{};
#endif
}

}  // namespace korvix
