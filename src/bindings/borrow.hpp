// Per-instance borrow counter: many shared claims or one exclusive claim.
// A conflicting claim fails at once (RuntimeError); nothing waits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace korvix::py {

class BorrowFlag {
public:
    // Shared claim; fails with "Already mutably borrowed" while claimed exclusively.
    bool acquire_shared() noexcept {
        std::int64_t cur = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (cur == kExclusive) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return false;
            }
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    // Exclusive claim; fails with "Already borrowed" while any claim is held.
    bool acquire_exclusive() noexcept {
        std::int64_t expected = 0;
        if (state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return true;
        }
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::int64_t kExclusive = -1;
    std::atomic<std::int64_t> state_{0};
};

// RAII claim; check ok() right after construction.
template <bool (BorrowFlag::*Acquire)() noexcept, void (BorrowFlag::*Release)() noexcept>
class Claim {
public:
    explicit Claim(BorrowFlag& f) noexcept : f_(f), ok_((f.*Acquire)()) {}
    ~Claim() {
        if (ok_) (f_.*Release)();
    }
    bool ok() const noexcept { return ok_; }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    BorrowFlag& f_;
    bool ok_;
};

using SharedBorrow = Claim<&BorrowFlag::acquire_shared, &BorrowFlag::release_shared>;
using ExclusiveBorrow = Claim<&BorrowFlag::acquire_exclusive, &BorrowFlag::release_exclusive>;

// The shape of every read-only member: under a shared claim on the instance
// (an Object with a `borrow` field), returns read(instance), or null when the
// claim fails.
template <class Object, class Read>
PyObject* read_shared(PyObject* self, Read read) noexcept {
    Object& obj = *reinterpret_cast<Object*>(self);
    SharedBorrow claim(obj.borrow);
    if (!claim.ok()) return nullptr;
    return read(obj);
}

}  // namespace korvix::py
