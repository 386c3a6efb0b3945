// The engine's run-time switches, gathered for test modules. Every extension
// module links its own copy of the engine, so forcing a backend in one copy
// leaves the others as they were; a module that lets tests steer its copy
// hands out engine_hooks() in a capsule named kEngineHooksCapsule.
#pragma once

#include <cstddef>

#include "base/dispatch.hpp"

namespace korvix {

struct EngineHooks {
    BackendChoice* const* choices;  // every dispatched primitive
    std::size_t count;
    std::size_t (*gcm_streaming_threshold)() noexcept;
    void (*set_gcm_streaming_threshold)(std::size_t bytes) noexcept;
};

// The capsule's name, with a version: a test module built from other sources
// than the module it steers refuses the capsule instead of misreading it.
inline constexpr const char* kEngineHooksCapsule = "korvix.engine_hooks.v1";

const EngineHooks& engine_hooks() noexcept;

}  // namespace korvix
