// The libFuzzer side of harness.hpp: a failed check aborts, so libFuzzer
// reports it as a crash and saves the input; each target's -max_len default.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.hpp"

namespace korvix::fuzz {

void check_failed(const char* expr, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

void default_max_len(int* argc, char*** argv, std::size_t max_len) noexcept {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
    }
    // libFuzzer reads its flags after LLVMFuzzerInitialize, from this array;
    // both live until the process ends.
    static char flag[32];
    std::snprintf(flag, sizeof flag, "-max_len=%zu", max_len);
    char** args = static_cast<char**>(std::calloc(static_cast<std::size_t>(*argc) + 2, sizeof(char*)));
    if (args == nullptr) return;
    std::memcpy(args, *argv, static_cast<std::size_t>(*argc) * sizeof(char*));
    args[(*argc)++] = flag;
    *argv = args;
}

}  // namespace korvix::fuzz
