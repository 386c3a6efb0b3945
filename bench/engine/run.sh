#!/usr/bin/env bash
# Builds the engine, bench_engine, bench_aead, bench_arith and bench_classical in bench/engine/build (Release), then runs them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/bench/engine/build"
cmake -S "$root" -B "$build" -DKORVIX_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_engine bench_aead bench_arith bench_classical -j2 >/dev/null
"$build/bench_engine"
echo
"$build/bench_aead"
echo
"$build/bench_arith"
echo
"$build/bench_classical"
