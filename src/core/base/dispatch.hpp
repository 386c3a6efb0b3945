// The one way an accelerated primitive chooses its backend.
//
// A primitive has a small table of function pointers (its Ops struct) and one
// Dispatch object listing its backends best first, each with a name, the CPU
// features it needs (from cpu_features(): CPUID/XGETBV on x86, HWCAP on Arm)
// and its table. The first backend this CPU runs is chosen on first use and
// kept for the process; the test module (and benchmarks) may force another by
// name. Primitives that choose per object (AES-GCM at key setup) take ops()
// when the object is made and keep that table.
//
// A new primitive (see keccak_multi.cpp, mlkem/arith.cpp, aead/aes_gcm.cpp):
//   struct FooOps { void (*blocks)(...) noexcept; };          // the narrow interface
//   enum class FooBackend : std::uint8_t { Portable, Avx2 };
//   constexpr Backend<FooOps, FooBackend> kFooBackends[] = {
//   #if defined(__x86_64__)
//       {FooBackend::Avx2, "avx2", [](const CpuFeatures& f) noexcept { return f.avx2; }, &kFooAvx2},
//   #endif
//       {FooBackend::Portable, "portable", kAnyCpu, &kFooPortable},
//   };
//   constinit Dispatch<FooOps, FooBackend> foo_dispatch{"foo", kFooBackends};
//   ... foo_dispatch.ops().blocks(...);                        // every call
// and list &foo_dispatch in src/bindings/testing/t_dispatch.cpp, whose backends(),
// backend() and force_backend() then reach it by name.
//
// How to add a backend:
//   1. Write it in its own file beside the portable twin (foo_avx2.cpp), its
//      functions marked with the attribute from base/targets.hpp and the file
//      wrapped in #if defined(__x86_64__) (or __aarch64__).
//   2. Fill one Ops table there: `extern const FooOps kFooAvx2;` (tables are
//      named k<Primitive><Backend>, the list k<Primitive>Backends, the
//      dispatch <primitive>_dispatch; the Ops struct, the backend enum, the
//      extern tables and the dispatch are declared in <primitive>_backends.hpp,
//      or arith.hpp for the lattice arithmetic of mlkem/).
//   3. Add one line to the primitive's list, above the backends it beats.
//   The tests then run it against the portable backend by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cpu.hpp"

namespace korvix {

// Whether a CPU with these features can run a backend.
using CpuPredicate = bool (*)(const CpuFeatures&) noexcept;

// For the portable backend (always last in a list): runs everywhere.
inline constexpr CpuPredicate kAnyCpu = [](const CpuFeatures&) noexcept { return true; };

// One backend of a primitive. `id` is the primitive's own enum value for it,
// `name` the lower-case word tests and benchmarks force it by.
template <class Ops, class Id>
struct Backend {
    Id id;
    const char* name;
    CpuPredicate runs_on;
    const Ops* ops;
};

// A primitive's backends as the test module sees them, whatever its table.
// Indexes follow the list order (best first); the last is the portable one.
class BackendChoice {
public:
    const char* const primitive;  // "keccak", "mlkem_arith", "aes_gcm", ...

    virtual std::size_t size() const noexcept = 0;
    virtual const char* name(std::size_t i) const noexcept = 0;
    // Whether a CPU with `cpu` (this one by default) can run backend i.
    virtual bool runs_on(std::size_t i, const CpuFeatures& cpu) const noexcept = 0;
    // The backend in use (chosen now if nothing has chosen yet).
    virtual std::size_t current_index() const noexcept = 0;
    // Uses backend i from now on (all threads); false, and no change, if this
    // CPU cannot run it.
    virtual bool force_index(std::size_t i) noexcept = 0;

    bool available(std::size_t i) const noexcept { return i < size() && runs_on(i, cpu_features()); }

    // The backend chosen for a CPU with `cpu`: the first in the list it runs.
    std::size_t best_index(const CpuFeatures& cpu) const noexcept {
        for (std::size_t i = 0; i + 1 < size(); ++i) {
            if (runs_on(i, cpu)) return i;
        }
        return size() - 1;
    }

    // The index of the backend called `n`, or size() if there is none.
    std::size_t find(std::string_view n) const noexcept {
        for (std::size_t i = 0; i < size(); ++i) {
            if (n == name(i)) return i;
        }
        return size();
    }

    bool force(std::string_view n) noexcept { return force_index(find(n)); }

protected:
    constexpr explicit BackendChoice(const char* p) noexcept : primitive(p) {}
    ~BackendChoice() = default;
};

// The dispatch of one primitive over its list of backends, which must be a
// constant array that outlives it. Define it `constinit`, so it is ready
// before any static constructor could call the primitive.
template <class Ops, class Id>
class Dispatch final : public BackendChoice {
public:
    using Entry = Backend<Ops, Id>;

    template <std::size_t N>
    constexpr Dispatch(const char* primitive_name, const Entry (&list)[N]) noexcept
        : BackendChoice(primitive_name), list_(list), size_(N) {}

    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

    // The table in use; the hot path is one relaxed load and a null test.
    const Ops& ops() const noexcept { return *entry().ops; }
    Id id() const noexcept { return entry().id; }

    // The list entry for an id, or null if this build has no such backend.
    const Entry* entry_of(Id id) const noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            if (list_[i].id == id) return &list_[i];
        }
        return nullptr;
    }
    // The table of backend `id`, or the portable one if this build has no such backend.
    const Ops& ops_of(Id id) const noexcept {
        const Entry* e = entry_of(id);
        return *(e != nullptr ? e : &list_[size_ - 1])->ops;
    }
    bool available(Id id) const noexcept {
        const Entry* e = entry_of(id);
        return e != nullptr && e->runs_on(cpu_features());
    }
    bool force(Id id) noexcept {
        const Entry* e = entry_of(id);
        return e != nullptr && force_index(static_cast<std::size_t>(e - list_));
    }
    Id best(const CpuFeatures& cpu) const noexcept { return list_[best_index(cpu)].id; }
    using BackendChoice::available;
    using BackendChoice::force;

    std::size_t size() const noexcept override { return size_; }
    const char* name(std::size_t i) const noexcept override { return list_[i].name; }
    bool runs_on(std::size_t i, const CpuFeatures& cpu) const noexcept override { return list_[i].runs_on(cpu); }
    std::size_t current_index() const noexcept override { return static_cast<std::size_t>(&entry() - list_); }
    bool force_index(std::size_t i) noexcept override {
        if (!available(i)) return false;
        chosen_.store(&list_[i], std::memory_order_relaxed);
        return true;
    }

private:
    const Entry& entry() const noexcept {
        const Entry* e = chosen_.load(std::memory_order_relaxed);
        if (e == nullptr) [[unlikely]] {
            // The first call chooses, unless a force got there first. The
            // entries are constants, so relaxed ordering suffices.
            const Entry* best = &list_[best_index(cpu_features())];
            if (chosen_.compare_exchange_strong(e, best, std::memory_order_relaxed)) e = best;
        }
        return *e;
    }

    const Entry* list_;
    std::size_t size_;
    mutable std::atomic<const Entry*> chosen_{nullptr};
};

}  // namespace korvix
