// Running engine work with the interpreter lock released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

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

}  // namespace korvix::py
