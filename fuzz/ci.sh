#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each
# over a scratch copy of its seed corpus, all of them within one fixed budget. Exits non-zero if
# any target reports a crash, a failed check, a sanitizer finding, a leak, a
# timeout or running out of memory.
#
#   FUZZ_BUDGET   seconds of fuzzing in all (default 120), shared evenly: each
#                 target gets FUZZ_BUDGET * FUZZ_JOBS / (number of targets),
#                 at least 5, so adding a target shortens the others' turn
#   FUZZ_SECONDS  seconds per target instead (overrides the budget)
#   FUZZ_JOBS     targets run at once (default: the number of CPUs, at most 2)
#   FUZZ_BUILD    build directory (default build/fuzz-ci)
#   FUZZ_TARGETS  space-separated subset of targets (default: all)
#
# Installs clang, libFuzzer and cmake from Debian's packages when they are
# missing (needs root and apt-get).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
budget="${FUZZ_BUDGET:-120}"
jobs="${FUZZ_JOBS:-$(( $(nproc) < 2 ? $(nproc) : 2 ))}"
build="${FUZZ_BUILD:-$root/build/fuzz-ci}"

log() { printf '[fuzz] %s\n' "$*"; }

# True if clang++ can link a libFuzzer program.
have_libfuzzer() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir
    dir="$(mktemp -d)"
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
        > "$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
    local rc=$?
    rm -rf "$dir"
    return $rc
}

packages=()
have_libfuzzer || packages+=(clang libclang-rt-14-dev)
command -v cmake >/dev/null 2>&1 || packages+=(cmake)
if [[ ${#packages[@]} -gt 0 ]]; then
    log "installing ${packages[*]} (Debian)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null ||
        { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null; }
    have_libfuzzer || { log "clang++ still cannot link a libFuzzer program"; exit 2; }
fi

log "building into $build"
CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

if [[ -n "${FUZZ_TARGETS:-}" ]]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for src in "$root"/fuzz/targets/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

if [[ -n "${FUZZ_SECONDS:-}" ]]; then
    seconds="$FUZZ_SECONDS"
else
    seconds=$(( budget * jobs / ${#targets[@]} ))
    (( seconds >= 5 )) || seconds=5
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ASan: leaks are findings; UBSan: the build already stops at the first report.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Starts one target in the background; its pid goes to $started.
start() {
    local t="$1"
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/"
    (cd "$work/$t" && exec "$build/fuzz_$t" "$work/$t/corpus" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -error_exitcode=77 -timeout_exitcode=78 -print_final_stats=1 \
        -artifact_prefix="$work/$t/artifacts/" >"$work/$t/log" 2>&1) &
    started=$!
}

# Waits for one target and reports it; returns its exit status.
finish() {
    local t="$1" pid="$2" rc=0
    wait "$pid" || rc=$?
    local runs speed
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t/log")"
    if [[ $rc -eq 0 ]]; then
        log "$(printf '%-18s ok    %9s runs  %6s exec/s' "$t" "${runs:-?}" "${speed:-?}")"
        return 0
    fi
    log "$t FAILED (exit $rc); the end of its log:"
    tail -n 60 "$work/$t/log" | sed 's/^/    /'
    for a in "$work/$t/artifacts/"*; do
        [[ -f "$a" ]] || continue
        log "reproducer $(basename "$a") (base64), replay with: $build/fuzz_$t <file>"
        base64 -w 76 "$a" | head -n 120 | sed 's/^/    /'
    done
    return "$rc"
}

log "running ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
failed=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
    batch=("${targets[@]:i:jobs}")
    pids=()
    for t in "${batch[@]}"; do
        [[ -x "$build/fuzz_$t" && -d "$root/fuzz/corpus/$t" ]] || { log "no target or corpus: $t"; exit 2; }
        start "$t"
        pids+=("$started")
    done
    for j in "${!batch[@]}"; do
        finish "${batch[j]}" "${pids[j]}" || failed=1
    done
done

if [[ $failed -ne 0 ]]; then
    log "FAILED"
    exit 1
fi
log "all targets clean"
