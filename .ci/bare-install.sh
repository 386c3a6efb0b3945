#!/usr/bin/env bash
# A user's install, with nothing else: the wheel alone (no extras, no other
# package, no system site packages) in a fresh virtual environment, checked
# from an empty folder outside the source tree by .ci/bare_install_check.py
# (every module imports, only the standard library is loaded, and the command
# line round-trips each format it writes).
#
#   .ci/bare-install.sh WHEEL [PYTHON]
#
# Called by .ci/packaging.sh with the repaired release wheel.
set -euo pipefail
wheel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
python=${2:-python3}
check=$(cd "$(dirname "$0")" && pwd)/bare_install_check.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-compile \
    --no-deps --no-index "$wheel"
# Nothing but the wheel (and the pip that venv puts there) may be installed.
extra=$("$work/venv/bin/python" -m pip list --format=freeze --disable-pip-version-check |
        grep -v -i -E '^(korvix|pip|setuptools)==' || true)
if [[ -n $extra ]]; then
    echo "bare install: the environment holds more than the wheel: $extra" >&2
    exit 1
fi
mkdir "$work/run"
cd "$work/run"
env -u PYTHONPATH "$work/venv/bin/python" -I "$check"
