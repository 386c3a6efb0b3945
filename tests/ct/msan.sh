#!/usr/bin/env bash
# The constant-time check under MemorySanitizer: builds tests/ct/ct_check with
# clang -fsanitize=memory (KORVIX_CT_MSAN) and runs it natively once per CPU
# configuration it lists, `native` among them, so the AVX-512 Keccak, AVX-512
# lattice (VBMI2), VAES-512 and VAES-256 GCM and SHA-NI SHA-256 backends that valgrind
# (run.sh) cannot run are checked too. Fails if the build fails, if MemorySanitizer reports a branch
# or memory index that depends on a secret, if one of the program's
# functional checks fails, or if the canary's planted branches are not all
# reported (the check would then be blind).
#
# The build goes to $KORVIX_CT_MSAN_BUILD_DIR (default build-ct-msan/ at the
# top). Installs clang and its sanitizer runtimes from Debian's packages when
# they are missing (needs root and apt-get).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KORVIX_CT_MSAN_BUILD_DIR:-$root/build-ct-msan}

log() { printf '[ct-msan] %s\n' "$*"; }
# shellcheck source=report.sh
source "$here/report.sh"

# True if clang++ can build and run a MemorySanitizer program.
have_msan() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir rc=0
    dir=$(mktemp -d)
    printf '%s\n' '#include <sanitizer/msan_interface.h>' 'int main() { return 0; }' >"$dir/probe.cpp"
    { clang++ -fsanitize=memory "$dir/probe.cpp" -o "$dir/probe" && "$dir/probe"; } >/dev/null 2>&1 || rc=1
    rm -rf "$dir"
    return $rc
}

packages=()
have_msan || packages+=(clang libclang-rt-14-dev)
command -v cmake >/dev/null 2>&1 || packages+=(cmake)
command -v make >/dev/null 2>&1 || packages+=(make)
if ((${#packages[@]})); then
    log "installing ${packages[*]} (Debian)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null ||
        { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null; }
    have_msan || { log "clang++ still cannot build a MemorySanitizer program"; exit 2; }
fi

CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVIX_CT_MSAN=ON >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >/dev/null

# A configuration's run stops at its first report (thousands of reports, each
# with its origin, take minutes); MSAN_OPTIONS=halt_on_error=0 lists them all.
# The canary always recovers (the build allows it), so that every planted
# branch is counted. Either way a run with a report exits with 86.
config_options="halt_on_error=1:exitcode=86${MSAN_OPTIONS:+:$MSAN_OPTIONS}"
canary_options="$config_options:halt_on_error=0"
reports() { grep -c 'WARNING: MemorySanitizer: use-of-uninitialized-value' "$1" || true; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# The canary says how many branches on secrets it plants; each must be
# reported, and nothing else.
rc=0
MSAN_OPTIONS=$canary_options "$build/ct_check" --canary >"$work/canary" 2>&1 || rc=$?
planted=$(sed -n 's/^ct_check --canary: \([0-9]*\) planted branches$/\1/p' "$work/canary")
seen=$(reports "$work/canary")
if [[ -z $planted || $seen -ne $planted || $rc -ne 86 ]]; then
    log "canary: ${planted:-?} planted branches on secrets gave $seen reports (exit $rc): the check is blind"
    cat "$work/canary" >&2
    status=1
else
    log "canary: all ${planted} planted branches reported"
fi

for config in $("$build/ct_check" --list); do
    rc=0
    MSAN_OPTIONS=$config_options "$build/ct_check" "$config" >"$work/$config" 2>&1 || rc=$?
    report "$config" "$rc" "$work/$config" "$(reports "$work/$config")" || status=1
done
exit "$status"
