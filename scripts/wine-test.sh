#!/usr/bin/env bash
# Builds the Windows delivery (TCLINK32.DLL, HMIRUN.DLL and the Windows test
# host) with MinGW-w64 and runs its tests under Wine against the simulator:
#   1. installs g++-mingw-w64-i686, wine and wine32 (i386) when missing;
#   2. cross-builds build-win32 (DrvMain cdecl) and build-win32/stdcall
#      (DrvMain __stdcall), warnings as errors;
#   3. builds the native simulator in build/ when it is not there;
#   4. prepares a Wine prefix of its own under build-win32 (once);
#   5. runs tests/win32/run_wine_tests.sh on both builds.
#
# Environment: TCLINK_WIN32_BUILD (default build-win32), TCLINK_NATIVE_BUILD
# (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${TCLINK_WIN32_BUILD:-build-win32}
native=${TCLINK_NATIVE_BUILD:-build}
started=$(date +%s)
step() { printf -- '--- %s (%ss)\n' "$1" "$(( $(date +%s) - started ))"; }

# ---------------------------------------------------------------------------
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for package in g++-mingw-w64-i686 wine wine32:i386; do
  installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  step "installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# ---------------------------------------------------------------------------
cross_build() { # build-dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DTCLINK_WERROR=ON \
    "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" -- --no-print-directory >/dev/null
}
step "cross build, cdecl"
cross_build "$build" -DTCLINK_STDCALL=OFF
step "cross build, stdcall"
cross_build "$build/stdcall" -DTCLINK_STDCALL=ON

sim=$native/sim/tclink-sim
if [ ! -x "$sim" ]; then
  step "native simulator"
  cmake -S . -B "$native" -DTCLINK_WERROR=ON >/dev/null
  cmake --build "$native" -j"$jobs" --target tclink-sim -- --no-print-directory >/dev/null
fi

# ---------------------------------------------------------------------------
# A 32-bit prefix; no Mono or Gecko installers, no debug output.
export WINEPREFIX=$PWD/$build/wineprefix
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/.tclink-ready" ]; then
  step "preparing the Wine prefix"
  rm -rf "$WINEPREFIX"
  boot_started=$(date +%s)
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tclink-ready"
  echo "wineboot took $(( $(date +%s) - boot_started ))s"
fi

step "Wine tests, cdecl"
tests/win32/run_wine_tests.sh "$build/bin" "$sim"
step "Wine tests, stdcall"
tests/win32/run_wine_tests.sh "$build/stdcall/bin" "$sim"
step "Wine tests passed"
