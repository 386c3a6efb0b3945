#!/usr/bin/env bash
# What a user installs on x86_64, tested as installed:
#  - .ci/release.sh makes the sdist and, from it, the wheel repaired to
#    manylinux_2_17_x86_64, and checks both (platform tag, the wheel's and the
#    sdist's contents); the private test module is built beside the wheel;
#  - the wheel alone goes into an empty virtual environment (.ci/bare-install.sh):
#    every module imports and the command line round-trips each format;
#  - the wheel goes into a clean virtual environment with its test extra, and
#    the sdist's whole test suite runs against it, not against the source tree.
# .ci/aarch64.sh does the same for the aarch64 wheel under qemu.
# When KORVIX_CI_RELEASE names a folder (.ci/run sets one), the sdist, the wheel
# and the test module are left in it for .ci/cpythons.sh, which then need not
# build them again.
# Fails on the first problem.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

.ci/release.sh --arch x86_64 --out "$work/dist" --testing-modules "$work/testing"
if [[ -n ${KORVIX_CI_RELEASE:-} ]]; then
    rm -rf "$KORVIX_CI_RELEASE/dist" "$KORVIX_CI_RELEASE/testing"
    mkdir -p "$KORVIX_CI_RELEASE"
    cp -a "$work/dist" "$work/testing" "$KORVIX_CI_RELEASE/"
fi
.ci/bare-install.sh "$(ls "$work"/dist/korvix-*_x86_64.whl)" "${PYTHON:-python3}"
# shellcheck source=wheel-suite.sh
source .ci/wheel-suite.sh
wheel_suite_setup "${PYTHON:-python3}" "$(ls "$work"/dist/korvix-*_x86_64.whl)" \
    "$(ls "$work"/dist/korvix-*.tar.gz)" "$work/suite"
wheel_suite_run "$work/suite/venv" "$work/suite/src" "$work/testing/x86_64"
