#!/usr/bin/env bash
# The constant-time check: builds tests/ct/ct_check (the engine at -O3 -g,
# secrets marked undefined) and runs it under valgrind memcheck once per CPU
# configuration it lists. Fails if the build fails, if valgrind reports a
# branch, memory index or system call argument that depends on a secret, or
# if one of the program's functional checks fails.
#
# The build goes to $KORVIX_CT_BUILD_DIR (default build-ct/ at the top).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${KORVIX_CT_BUILD_DIR:-$root/build-ct}

log() { printf '[ct] %s\n' "$*"; }
# shellcheck source=report.sh
source "$here/report.sh"

missing=()
command -v valgrind >/dev/null && [[ -e /usr/include/valgrind/memcheck.h ]] || missing+=(valgrind)
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
if ((${#missing[@]})); then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >/dev/null

# --error-exitcode: any memcheck report fails the run. The default
# suppressions (libc, the loader) stay on; none of ours are added.
memcheck=(valgrind -q --tool=memcheck --error-exitcode=1 --track-origins=yes --leak-check=no)

status=0
# The canary says how many branches on secrets it plants; memcheck must
# report each one, and nothing else.
out=$("${memcheck[@]}" "$build/ct_check" --canary 2>&1) && rc=0 || rc=$?
planted=$(sed -n 's/^ct_check --canary: \([0-9]*\) planted branches$/\1/p' <<<"$out")
seen=$(grep -c '^==[0-9]*== [A-Z]' <<<"$out" || true)  # each report's first line; its details are indented
if [[ -z $planted || $seen -ne $planted || $rc -eq 0 ]]; then
    log "canary: ${planted:-?} planted branches on secrets gave $seen reports (exit $rc): the check is blind"
    printf '%s\n' "$out" >&2
    status=1
else
    log "canary: all ${planted} planted branches reported"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for config in $("$build/ct_check" --list); do
    rc=0
    "${memcheck[@]}" "$build/ct_check" "$config" >"$work/$config" 2>&1 || rc=$?
    report "$config" "$rc" "$work/$config" "$(grep -c '^==[0-9]*== [A-Z]' "$work/$config" || true)" || status=1
done
exit "$status"
