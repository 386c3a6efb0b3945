# Sourced (not run) by .ci/aarch64.sh and .ci/release.sh: puts in place what
# building korvix for 64-bit Arm and running aarch64 Python under qemu need.
#
# Meant for a Debian 12 (amd64) machine, run as root. It installs the cross g++,
# qemu-user, the arm64 CPython library and headers beside the amd64 system,
# registers qemu with binfmt_misc so aarch64 programs run directly, and keeps
# its state in $KORVIX_AARCH64_DIR (default /tmp/korvix-aarch64), outside the
# repository. Sourcing it again is safe and skips what is already in place.
#
# Afterwards:
#   aarch64_python   the aarch64 python3.11 interpreter (for fresh venvs)
#   aarch64_venv     a build venv on it: up-to-date pip and scikit-build-core
#   aarch64_cross    run a command with the cross build's environment: the
#                    build venv and host CMake/Ninja first on PATH, the
#                    toolchain file in CMAKE_TOOLCHAIN_FILE
# and aarch64_work, the state folder.

aarch64_work="${KORVIX_AARCH64_DIR:-/tmp/korvix-aarch64}"
mkdir -p "$aarch64_work"
_aarch64_say() { printf '== %s\n' "$*"; }

# --- System packages --------------------------------------------------------
_aarch64_missing=()
for _p in g++-aarch64-linux-gnu qemu-user libpython3.11-dev:arm64 libstdc++6:arm64 python3-venv; do
    dpkg-query -W -f='${Status}' "$_p" 2>/dev/null | grep -q 'install ok installed' \
        || _aarch64_missing+=("$_p")
done
if ((${#_aarch64_missing[@]})); then
    _aarch64_say "installing ${_aarch64_missing[*]}"
    dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${_aarch64_missing[@]}" >/dev/null
fi

# --- Run aarch64 programs directly (binfmt_misc) ---------------------------
_binfmt=/proc/sys/fs/binfmt_misc
[ -e "$_binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$_binfmt"
if [ ! -e "$_binfmt/qemu-aarch64" ]; then
    _aarch64_say "registering qemu-aarch64 with binfmt_misc"
    # ELF64, little-endian, e_machine = 183 (EM_AARCH64). The F flag opens the
    # interpreter once, at registration, so it works inside any mount namespace.
    _magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    _mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf ':qemu-aarch64:M::%s:%s:%s:F\n' "$_magic" "$_mask" "$(command -v qemu-aarch64)" \
        > "$_binfmt/register"
fi

# --- An aarch64 CPython -------------------------------------------------------
# Only the interpreter binary is taken from python3.11-minimal:arm64 (installing
# that package would replace the amd64 python3); its standard library, including
# the aarch64 extension modules, comes with libpython3.11-dev:arm64 above.
aarch64_python="$aarch64_work/root/usr/bin/python3.11"
if [ ! -x "$aarch64_python" ]; then
    _aarch64_say "unpacking the aarch64 python3.11 interpreter"
    (cd "$aarch64_work" && rm -f python3.11-minimal_*_arm64.deb \
        && apt-get download -qq python3.11-minimal:arm64)
    dpkg-deb -x "$aarch64_work"/python3.11-minimal_*_arm64.deb "$aarch64_work/root"
fi
aarch64_venv="$aarch64_work/venv"
if [ ! -x "$aarch64_venv/bin/python3" ]; then
    _aarch64_say "creating the aarch64 build virtual environment"
    rm -rf "$aarch64_venv"
    "$aarch64_python" -m venv "$aarch64_venv"
    # Debian's bundled pip predates -C (config settings).
    "$aarch64_venv/bin/python3" -m pip install -q --disable-pip-version-check -U pip
fi
# The build backend, for builds without isolation (the build folder is reused).
"$aarch64_venv/bin/python3" -c 'import scikit_build_core' 2>/dev/null \
    || "$aarch64_venv/bin/python3" -m pip install -q --disable-pip-version-check 'scikit-build-core>=0.10'

# --- Host build tools --------------------------------------------------------
# CMake >= 3.26 and Ninja, native x86 (Debian 12 ships CMake 3.25).
_tools="$aarch64_work/host-tools"
if [ ! -x "$_tools/bin/cmake" ] || [ ! -x "$_tools/bin/ninja" ]; then
    _aarch64_say "installing CMake and Ninja for the host"
    rm -rf "$_tools"
    python3 -m venv "$_tools"
    "$_tools/bin/python3" -m pip install -q 'cmake>=3.26' ninja
fi
# A `cc` that compiles for the target, for tests that build a helper library.
_bin="$aarch64_work/bin"
mkdir -p "$_bin"
printf '#!/bin/sh\nexec aarch64-linux-gnu-gcc "$@"\n' > "$_bin/cc"
chmod +x "$_bin/cc"
ln -sf "$_tools/bin/cmake" "$_bin/cmake"
ln -sf "$_tools/bin/ninja" "$_bin/ninja"

aarch64_toolchain="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/cmake/aarch64-linux-gnu.cmake"
aarch64_cross() {
    PATH="$aarch64_venv/bin:$aarch64_work/bin:$PATH" CMAKE_TOOLCHAIN_FILE="$aarch64_toolchain" \
        PIP_DISABLE_PIP_VERSION_CHECK=1 CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
        "$@"
}
unset _p _binfmt _magic _mask _tools _bin
