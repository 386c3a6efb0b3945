# Sourced (not run) by .ci/packaging.sh and .ci/aarch64.sh: the test suite
# against an installed release wheel rather than the source tree.
#
#   wheel_suite_setup PYTHON WHEEL SDIST DIR [EXTRA]
#       a fresh virtual environment DIR/venv made by PYTHON, holding WHEEL with
#       its EXTRA (default test; test-base leaves out the Parquet engines) and
#       nothing else of korvix; the sdist unpacked into
#       DIR/src for its tests/ (and the docs/ and fuzz/ corpus they read).
#   wheel_suite_run VENV SRC TESTING [pytest arguments]
#       the suite from SRC (DIR/src or a copy, one per concurrent run) in VENV
#       (DIR/venv), with TESTING (a folder holding only the private
#       _korvix_testing module, built beside the wheel by .ci/release.sh
#       --testing-modules) on PYTHONPATH. `python -P` keeps the working folder
#       off sys.path, so `korvix` and every extension module come from the
#       venv's site-packages; checked before the suite starts.

wheel_suite_setup() {
    local python=$1 wheel=$2 sdist=$3 dir=$4 extra=${5:-test}
    rm -rf "$dir" && mkdir -p "$dir/src"
    tar -xzf "$sdist" -C "$dir/src" --strip-components=1
    "$python" -m venv "$dir/venv"
    "$dir/venv/bin/python" -m pip install -q --disable-pip-version-check --no-compile "$wheel[$extra]"
}

wheel_suite_run() {
    local venv=$1 src=$2 testing
    testing=$(cd "$3" && pwd)
    shift 3
    (
        cd "$src"
        export PATH="$venv/bin:$PATH" PYTHONPATH=$testing
        python -P - "$testing" <<'EOF' || exit 1
import pathlib, sys, sysconfig
import _korvix_core, _korvix_testing, korvix
site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
for module in (korvix, _korvix_core):
    where = pathlib.Path(module.__file__).resolve()
    assert site in where.parents, f"{module.__name__} comes from {where}, not {site}"
assert pathlib.Path(_korvix_testing.__file__).resolve().parent == pathlib.Path(sys.argv[1])
print(f"== testing korvix {korvix.__version__} installed in {site}")
EOF
        python -P -m pytest -q -p no:cacheprovider "$@"
    )
}
