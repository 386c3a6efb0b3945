// Running engine work with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

// The module slot that tells a free-threaded CPython (3.13 and later, built
// with Py_GIL_DISABLED) that importing the module need not turn the
// interpreter lock back on: every object keeps its own lock policy
// (common/locks.hpp) and the process-wide cells are atomic (py_ref.hpp).
// Empty elsewhere, where the slot does not exist under the stable ABI of 3.11.
// Put it first in a module's PyModuleDef_Slot array.
#ifdef Py_GIL_DISABLED
#define KORVIX_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define KORVIX_MODULE_GIL_SLOT
#endif

namespace korvix::py {

// Releases the interpreter lock for its lifetime. No Python object may be
// touched while one is alive.
class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs f() (a noexcept engine call on plain C++ data) without the lock and
// returns its result once the lock is held again.
template <class F>
auto without_gil(F&& f) noexcept -> decltype(f()) {
    ReleaseGil released;
    return std::forward<F>(f)();
}

// Work on at least this many bytes runs with the interpreter lock released;
// below it, releasing and taking the lock again costs more than it frees.
inline constexpr std::size_t kReleaseGilFrom = 4096;

// Runs f() without the lock when it is given at least kReleaseGilFrom bytes
// (f touches no Python object either way).
template <class F>
auto maybe_without_gil(std::size_t work_bytes, F&& f) noexcept -> decltype(f()) {
    if (work_bytes >= kReleaseGilFrom) return without_gil(std::forward<F>(f));
    return std::forward<F>(f)();
}

}  // namespace korvix::py
