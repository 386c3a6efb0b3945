#!/usr/bin/env bash
# The aarch64 wheel a user installs, tested on 64-bit Arm under qemu user-mode
# emulation: .ci/release.sh makes it with the GNU cross compiler from the sdist,
# repairs it to manylinux_2_17_aarch64 and checks it (the private test module is
# built beside it); it goes into a clean virtual environment of an aarch64
# CPython, and the sdist's whole test suite runs against it twice:
#   QEMU_CPU=max         AES, PMULL, SHA3 and SHA512 present: the accelerated paths
#   QEMU_CPU=cortex-a72  AES and PMULL, no SHA3 or SHA512: the portable Keccak
#                        permutation and SHA-512 compression
# Fails when any step or any test fails.
#
# Meant for a Debian 12 (amd64) machine, run as root: .ci/aarch64-env.sh
# installs what it needs and keeps its state in $KORVIX_AARCH64_DIR (default
# /tmp/korvix-aarch64), outside the repository.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=aarch64-env.sh
source "$repo/.ci/aarch64-env.sh"
# shellcheck source=wheel-suite.sh
source "$repo/.ci/wheel-suite.sh"
say() { printf '== %s\n' "$*"; }

work="$aarch64_work/ci"
rm -rf "$work"
"$repo/.ci/release.sh" --arch aarch64 --out "$work/dist" --testing-modules "$work/testing"
say "installing the aarch64 wheel into a clean virtual environment"
# test-base: pyarrow, Polars and Dask cost minutes under qemu and test no Arm code of
# ours; tests/api/test_parquet_*.py skip without them (korvix.parquet's own test runs).
wheel_suite_setup "$aarch64_python" "$(ls "$work"/dist/korvix-*_aarch64.whl)" \
    "$(ls "$work"/dist/korvix-*.tar.gz)" "$work/suite" test-base
export PATH="$aarch64_work/bin:$PATH"  # its `cc` compiles for the target
test "$("$work/suite/venv/bin/python" -c 'import platform; print(platform.machine())')" = aarch64

# Each CPU model must select the code paths it is here to cover.
expect_paths() {
    PYTHONPATH="$work/testing/aarch64" "$work/suite/venv/bin/python" -c "import _korvix_testing as t, sys
gcm = t.backend('aes_gcm'); keccak = t.keccak_f1600_backends(); sha512 = t.backends('sha512')
print('  AES-GCM backend', gcm, '- Keccak-f[1600]', keccak, '- SHA-512', sha512)
sys.exit(not (gcm == 'armv8' and ('arm_sha3' in keccak) == ($1) and ('arm_sha512' in sha512) == ($1)))"
}

# The two emulated runs are single-threaded: they run side by side, each from
# its own copy of the sources, and their output follows when both are done.
cpus=(max cortex-a72) pids=() failed=()
for cpu in "${cpus[@]}"; do
    say "QEMU_CPU=$cpu: testing the installed wheel"
    if [ "$cpu" = max ]; then sha3=True; else sha3=False; fi
    cp -a "$work/suite/src" "$work/suite/src-$cpu"
    (export QEMU_CPU=$cpu
     expect_paths "$sha3" && wheel_suite_run "$work/suite/venv" "$work/suite/src-$cpu" "$work/testing/aarch64"
    ) > "$work/$cpu.log" 2>&1 &
    pids+=($!)
done
for i in "${!cpus[@]}"; do
    wait "${pids[$i]}" || failed+=("${cpus[$i]}")
    say "QEMU_CPU=${cpus[$i]}:"
    cat "$work/${cpus[$i]}.log"
done
if ((${#failed[@]})); then
    say "aarch64: FAILED with QEMU_CPU=${failed[*]}"
    exit 1
fi
say "aarch64: all passed"
