#!/usr/bin/env bash
# Builds the sdist, and the wheel from that sdist, then checks what a user installs:
#  - auditwheel finds the wheel manylinux2014-compatible (glibc 2.17) or better;
#  - the wheel holds the license, the package marker py.typed and the core's stub package;
#  - the sdist holds what a rebuild needs and none of the build's leftovers.
# Tools go into a throw-away virtual environment. Fails on the first problem.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PY" -m venv "$work/venv"
"$work/venv/bin/pip" install -q build auditwheel
"$work/venv/bin/python" -m build --sdist --outdir "$work/dist" .
sdist=$(ls "$work"/dist/korvix-*.tar.gz)
"$work/venv/bin/python" -m build --wheel --outdir "$work/dist" "$sdist"
wheel=$(ls "$work"/dist/korvix-*.whl)

report=$("$work/venv/bin/auditwheel" show "$wheel")
echo "$report"
tag=$(grep -o 'manylinux_2_[0-9]*_[a-z0-9_]*' <<<"$report" | head -1)
minor=$(sed -E 's/manylinux_2_([0-9]+)_.*/\1/' <<<"$tag")
if [[ -z "$minor" || "$minor" -gt 17 ]]; then
  echo "FAIL: wheel needs ${tag:-an unknown platform}, more than manylinux2014 (manylinux_2_17)" >&2
  exit 1
fi

fail=0
need() {  # need <listing> <description> <pattern>...
  local listing=$1 what=$2; shift 2
  for p in "$@"; do
    grep -qE "$p" <<<"$listing" || { echo "FAIL: $what lacks $p" >&2; fail=1; }
  done
}
wheel_files=$("$work/venv/bin/python" -m zipfile -l "$wheel")
need "$wheel_files" wheel '_korvix_core\.abi3\.so' '_korvix_core-stubs/__init__\.pyi' \
  '_korvix_native\.abi3\.so' '_korvix_native-stubs/__init__\.pyi' 'korvix/hazmat\.py' \
  'korvix/py\.typed' 'korvix/_version\.py' 'dist-info/licenses/LICENSE|dist-info/LICENSE'
sdist_files=$(tar -tzf "$sdist")
need "$sdist_files" sdist '/LICENSE$' '/pyproject\.toml$' '/CMakeLists\.txt$' '/src/core/rng\.cpp$' \
  '/src/bindings/exports\.map$' '/python/_korvix_core-stubs/__init__\.pyi$' '/tests/vectors/' \
  '/src/native/exports\.map$' '/python/_korvix_native-stubs/__init__\.pyi$'
if grep -E '/(build|\.venv[^/]*|__pycache__|\.pytest_cache|\.mypy_cache|site)/' <<<"$sdist_files"; then
  echo "FAIL: sdist carries build leftovers (above)" >&2
  fail=1
fi
exit $fail
