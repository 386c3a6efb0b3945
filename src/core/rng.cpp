#include "rng.hpp"

#if defined(_WIN32)
#include <windows.h>
extern "C" BOOL WINAPI ProcessPrng(PBYTE pbData, SIZE_T cbData);
#elif defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#else
#include <unistd.h>
#endif

namespace korvix {

#if defined(__linux__)
namespace {

enum class Source { Done, Failed, Missing };

// getrandom(buf, len, 0) in a loop: blocks until the kernel pool is
// initialised, then returns at most len bytes per call (33554431 at most,
// fewer when a signal arrives). Missing means the kernel has no such call.
Source fill_from_getrandom(std::span<std::uint8_t> out) noexcept {
#if defined(SYS_getrandom)
    std::size_t filled = 0;
    while (filled < out.size()) {
        const long n = syscall(SYS_getrandom, out.data() + filled, out.size() - filled, 0u);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS && filled == 0) {
            return Source::Missing;
        } else {
            return Source::Failed;  // an error, or a zero count that would never progress
        }
    }
    return Source::Done;
#else
    (void)out;
    return Source::Missing;
#endif
}

// The character device every Linux kernel has; reads resume after signals
// and short counts like the system call above.
Status fill_from_urandom(std::span<std::uint8_t> out) noexcept {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return rng_error();
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = read(fd, out.data() + filled, out.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    if (filled != out.size()) return rng_error();
    return Ok{};
}

}  // namespace
#endif

Status os_random(std::span<std::uint8_t> out) noexcept {
    if (out.empty()) return Ok{};
#if defined(_WIN32)
    if (!ProcessPrng(out.data(), out.size())) return rng_error();
    return Ok{};
#elif defined(__linux__)
    switch (fill_from_getrandom(out)) {
        case Source::Done: return Ok{};
        case Source::Missing: return fill_from_urandom(out);
        case Source::Failed: break;
    }
    return rng_error();
#else
    if (out.size() > 256 || getentropy(out.data(), out.size()) != 0) return rng_error();
    return Ok{};
#endif
}

}  // namespace korvix
