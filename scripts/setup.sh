#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only those missing) and
# configures and builds the driver and the tools into build/.
#   scripts/setup.sh            install and build the driver and the tools
#   scripts/setup.sh --all      install and build everything, tests included
#   scripts/setup.sh --deps     install only
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake make g++ g++-multilib clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  tmux binutils procps pkg-config clang-format
  qemu-system-x86 busybox-static cpio kmod python3
  libcpp-httplib-dev libmosquitto-dev libtomlplusplus-dev mosquitto prometheus libjs-chart.js
  chromium
)
extra=${TCLINK_EXTRA_PACKAGES:-}
# shellcheck disable=SC2206
packages+=($extra)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

[ "${1:-}" = "--deps" ] && exit 0

targets=(--target tclink32 hmirun tclink tclink-sim)
[ "${1:-}" = "--all" ] && targets=()
cmake -S . -B build -DTCLINK_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}" -- --no-print-directory >/dev/null
echo "setup: build/ is ready"
