#!/usr/bin/env bash
# Builds korvix for 64-bit Arm with the GNU cross compiler and runs the whole
# test suite on an aarch64 CPython under qemu user-mode emulation, twice:
#   QEMU_CPU=max         AES, PMULL and SHA3 present: the accelerated paths
#   QEMU_CPU=cortex-a72  AES and PMULL, no SHA3: the portable Keccak permutation
# Fails when any step or any test fails.
#
# Meant for a Debian 12 (amd64) machine, run as root. It installs what it
# needs (cross g++, qemu-user, the arm64 CPython library and headers beside
# the amd64 system), registers qemu with binfmt_misc so aarch64 programs run
# directly, and keeps its state in $KORVIX_AARCH64_DIR (default
# /tmp/korvix-aarch64), outside the repository. Re-running it is safe and
# skips what is already in place.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
work="${KORVIX_AARCH64_DIR:-/tmp/korvix-aarch64}"
export DEBIAN_FRONTEND=noninteractive
mkdir -p "$work"

say() { printf '== %s\n' "$*"; }

# --- System packages --------------------------------------------------------
packages=(g++-aarch64-linux-gnu qemu-user libpython3.11-dev:arm64 libstdc++6:arm64 python3-venv)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Run aarch64 programs directly (binfmt_misc) ---------------------------
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-aarch64" ]; then
    say "registering qemu-aarch64 with binfmt_misc"
    # ELF64, little-endian, e_machine = 183 (EM_AARCH64). The F flag opens the
    # interpreter once, at registration, so it works inside any mount namespace.
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf ':qemu-aarch64:M::%s:%s:%s:F\n' "$magic" "$mask" "$(command -v qemu-aarch64)" \
        > "$binfmt/register"
fi

# --- An aarch64 CPython -------------------------------------------------------
# Only the interpreter binary is taken from python3.11-minimal:arm64 (installing
# that package would replace the amd64 python3); its standard library, including
# the aarch64 extension modules, comes with libpython3.11-dev:arm64 above.
pyarm="$work/root/usr/bin/python3.11"
if [ ! -x "$pyarm" ]; then
    say "unpacking the aarch64 python3.11 interpreter"
    (cd "$work" && rm -f python3.11-minimal_*_arm64.deb && apt-get download -qq python3.11-minimal:arm64)
    dpkg-deb -x "$work"/python3.11-minimal_*_arm64.deb "$work/root"
fi
venv="$work/venv"
if [ ! -x "$venv/bin/python3" ]; then
    say "creating the aarch64 virtual environment"
    rm -rf "$venv"
    "$pyarm" -m venv "$venv"
    # Debian's bundled pip predates -C (config settings).
    "$venv/bin/python3" -m pip install -q -U pip
fi

# --- Host build tools --------------------------------------------------------
# CMake >= 3.26 and Ninja, native x86 (Debian 12 ships CMake 3.25).
tools="$work/host-tools"
if [ ! -x "$tools/bin/cmake" ] || [ ! -x "$tools/bin/ninja" ]; then
    say "installing CMake and Ninja for the host"
    rm -rf "$tools"
    python3 -m venv "$tools"
    "$tools/bin/python3" -m pip install -q 'cmake>=3.26' ninja
fi
# A `cc` that compiles for the target, for tests that build a helper library.
bin="$work/bin"
mkdir -p "$bin"
printf '#!/bin/sh\nexec aarch64-linux-gnu-gcc "$@"\n' > "$bin/cc"
chmod +x "$bin/cc"
ln -sf "$tools/bin/cmake" "$bin/cmake"
ln -sf "$tools/bin/ninja" "$bin/ninja"

# --- Build and test -----------------------------------------------------------
# A copy of the working tree (without the native build/ folder); its own build/
# is kept across runs so a re-run rebuilds only what changed.
src="$work/src"
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
tar -C "$repo" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -

export PATH="$venv/bin:$bin:$PATH"
export CMAKE_TOOLCHAIN_FILE="$src/cmake/aarch64-linux-gnu.cmake"
export PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
cd "$src"
test "$(python3 -c 'import platform; print(platform.machine())')" = aarch64

# Each CPU model must select the code paths it is here to cover.
expect_paths() {
    python3 -c "import _korvix_testing as t, sys
gcm = t.gcm_best_backend(); keccak = t.keccak_f1600_backends()
print('  AES-GCM backend', gcm, '- Keccak-f[1600]', keccak)
sys.exit(not (gcm == 3 and ('arm_sha3' in keccak) == ($1)))"
}

say "QEMU_CPU=max: build and test"
QEMU_CPU=max bash -c "python3 -m pip install -C cmake.define.KORVIX_TESTING=ON '.[test]' && python3 -m pytest -q"
QEMU_CPU=max expect_paths True
say "QEMU_CPU=cortex-a72: test"
QEMU_CPU=cortex-a72 expect_paths False
QEMU_CPU=cortex-a72 python3 -m pytest -q
say "aarch64: all passed"
