#!/usr/bin/env bash
# The first, fast step of .ci/run: ruff over the Python sources (rules in
# pyproject.toml) and clang-format over the C++ ones (.clang-format). Fails on
# any finding; `ruff check --fix .` and `clang-format -i FILE` mend most.
# Both tools are pinned, so that a new release cannot fail an unchanged tree.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check 'ruff==0.17.7' 'clang-format==23.1.5'
ruff check --no-cache .
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "lint: ruff and clang-format clean"
