// The lock policy of every binding object, written down once.
//
// Engine work runs with the interpreter lock released, and free-threaded
// CPython has no such lock at all, so no object may count on it: each kind of
// object follows one of three rules, implemented here and nowhere else.
//
//  - Immutable objects (KeyPair, SecurityLevel, AESGCM, ChaCha20Poly1305):
//    nothing changes after construction, so they are shared between threads
//    freely (KeyPair and SecurityLevel take read-only claims that never fail).
//  - Streams (the core's StreamEncryptorHandle/StreamDecryptorHandle,
//    korvix.files' _StreamSealer/_StreamOpener): refused while in use.
//    Frames are cut and verified in the order of the calls, so two threads
//    driving one stream at once is a caller's mistake, not something to
//    order for them. A call that needs the stream while another thread holds
//    it fails at once with RuntimeError (BorrowFlag: many read-only claims or
//    one exclusive claim; nothing waits).
//  - Sequenced contexts (HPKEContext): serialised. Every message takes the
//    next sequence number, and sealing from many threads is a proper use
//    (RFC 9180 section 5.2 leaves the order to the sender), so each call
//    waits its turn (SerialLock) and gets a number no other call gets.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bindings/common/gil.hpp"

namespace korvix::py {

// What a refused claim says (RuntimeError). The core's stream handles keep
// the texts they have always had; the other streams name the thread.
struct InUseText {
    const char* shared;  // a read-only claim met an exclusive one
    const char* exclusive;  // an exclusive claim met any other
};
inline constexpr InUseText kCoreInUse{"Already mutably borrowed", "Already borrowed"};
inline constexpr InUseText kStreamInUse{"this stream is in use by another thread",
                                        "this stream is in use by another thread"};

// Per-instance borrow counter: many shared claims or one exclusive claim.
// A conflicting claim fails at once (RuntimeError); nothing waits.
class BorrowFlag {
public:
    explicit BorrowFlag(const InUseText& text = kCoreInUse) noexcept : text_(&text) {}

    bool acquire_shared() noexcept {
        std::int64_t cur = state_.load(std::memory_order_relaxed);
        for (;;) {
            if (cur == kExclusive) {
                PyErr_SetString(PyExc_RuntimeError, text_->shared);
                return false;
            }
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

    bool acquire_exclusive() noexcept {
        std::int64_t expected = 0;
        if (state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return true;
        }
        PyErr_SetString(PyExc_RuntimeError, text_->exclusive);
        return false;
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::int64_t kExclusive = -1;
    std::atomic<std::int64_t> state_{0};
    const InUseText* text_;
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

// A per-object lock that serialises calls. A thread that finds it taken
// waits with the interpreter lock released (and, free-threaded, detached from
// the interpreter), so the holder can take the interpreter lock back to
// finish. Not a critical section of the interpreter's own: those are
// suspended while the holder releases the interpreter lock for engine work,
// which is exactly when the sequence number must stay ours.
//
// An atomic flag with C++20 wait/notify (a futex on Linux) rather than
// std::mutex: try_lock of a pthread mutex binds to a glibc 2.34 symbol, which
// a manylinux2014 wheel may not need.
class SerialLock {
public:
    void lock() noexcept {
        if (!taken_.exchange(true, std::memory_order_acquire)) return;
        ReleaseGil released;
        while (taken_.exchange(true, std::memory_order_acquire)) taken_.wait(true, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        taken_.store(false, std::memory_order_release);
        taken_.notify_one();
    }

private:
    std::atomic<bool> taken_{false};
};

// Holds a SerialLock for its lifetime. Take it after the arguments are
// converted (conversion may run Python code) and before the state is read.
class Serialised {
public:
    explicit Serialised(SerialLock& lock) noexcept : lock_(lock) { lock_.lock(); }
    ~Serialised() { lock_.unlock(); }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;

private:
    SerialLock& lock_;
};

}  // namespace korvix::py
