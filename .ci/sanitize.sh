#!/usr/bin/env bash
# Builds every extension module (_korvix_core, _korvix_native, _korvix_testing:
# the whole CMake project, KORVIX_TESTING on) with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) into a virtualenv of their own, then runs
# the whole pytest suite against them. Fails on a failing test and on any
# sanitizer report, including one from a subprocess a test starts.
#
# Everything goes under $KORVIX_SANITIZE_DIR (default build-sanitize/, beside
# the normal build/): the virtualenv, the CMake build folder (kept, so a second
# run only rebuilds what changed) and the sanitizers' report files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${KORVIX_SANITIZE_DIR:-$root/build-sanitize}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX:-g++}
if ! command -v "$cxx" >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ >/dev/null
fi
asan_rt=$("$cxx" -print-file-name=libasan.so)
ubsan_rt=$("$cxx" -print-file-name=libubsan.so)
if [[ ! -e $asan_rt || ! -e $ubsan_rt ]]; then
    echo "sanitize: the compiler's libasan/libubsan runtimes are missing" >&2
    exit 1
fi

# Release optimisation (what ships) plus frame pointers and line tables for
# readable reports. CMake passes CMAKE_CXX_FLAGS to the link step as well.
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
venv=$out/venv
if [[ ! -x $venv/bin/python ]] && ! python3 -m venv "$venv"; then
    # A system Python without ensurepip (Debian) needs its venv package.
    rm -rf "$venv"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
fi
CXX=$cxx "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    -C build-dir="$out/cmake" \
    -C cmake.define.KORVIX_TESTING=ON \
    -C install.strip=false \
    -C "cmake.define.CMAKE_CXX_FLAGS=$flags" \
    "$root[test-base]"  # not the Parquet engines: their own allocators under ASan test none of ours

reports=$out/reports
rm -rf "$reports" && mkdir -p "$reports"

run_suite() {
    # The runtimes must come first in the process, ahead of the interpreter's
    # own libraries; a test that preloads a stub of its own appends it.
    export LD_PRELOAD="$asan_rt $ubsan_rt"
    # CPython keeps objects alive until exit by design: leak checking is off.
    # An allocation too large fails as it would without ASan (MemoryError).
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
    # UBSan (a runtime of its own beside ASan's) ignores log_path and writes to
    # stderr; -fno-sanitize-recover makes each of its findings end the process.
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    # Python objects from malloc, not from pymalloc's arenas, so that ASan
    # sees an overrun of a bytes object's buffer too.
    export PYTHONMALLOC=malloc
    export PYTHONFAULTHANDLER=1
    # From outside the source tree, so `import korvix` finds the installed
    # package. --capture=sys leaves the file descriptors alone: a report
    # written to stderr as the process ends is shown, not lost in a capture.
    cd "$out"
    exec "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$root/tests"
}

status=0
(run_suite) 2>&1 | tee "$out/pytest.log" || status=1

if compgen -G "$reports/*" >/dev/null; then
    printf '\nsanitize: AddressSanitizer reports:\n' >&2
    cat "$reports"/* >&2
    status=1
fi
if grep -q -e 'runtime error:' -e 'ERROR: AddressSanitizer' "$out/pytest.log"; then
    echo "sanitize: sanitizer report in the test output (above)" >&2
    status=1
fi
exit "$status"
