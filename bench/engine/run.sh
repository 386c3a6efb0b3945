#!/usr/bin/env bash
# Builds the engine and bench_engine in bench/engine/build (Release), then runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/bench/engine/build"
cmake -S "$root" -B "$build" -DKORVIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_engine -j2 >/dev/null
"$build/bench_engine"
