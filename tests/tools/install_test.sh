#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks that everything lands
# where a Linux user expects it, builds a small host against the installed
# driver through pkg-config and runs it, and runs the installed tclink.
#   install_test.sh BUILD_DIR C_COMPILER HOST_SOURCE [SANITIZERS]
set -euo pipefail
build=$1 cc=$2 host=$3 sanitize=${4:-}
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tclink-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtclink32.so | head -n1)")
for file in bin/tclink bin/tclink-sim include/tclink/driver_records.h include/tclink/hmirun.h; do
  [ -e "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
for file in libtclink32.so libhmirun.so pkgconfig/tclink32.pc; do
  [ -e "$libdir/$file" ] || { echo "missing after install: $libdir/$file"; exit 1; }
done

flags=()
[ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Werror "${flags[@]}" -o "$prefix/host" "$host" \
  $(pkg-config --cflags --libs tclink32) -Wl,-rpath,"$libdir"
out=$("$prefix/host")
echo "$out"
[ "$out" = "model Omron E5..J/E5..K, work area 196, logged 'TCLINK> GetDrvInfo() exited'" ]

# The installed tclink finds the installed driver by itself.
info=$(env -u TCLINK_DRIVER "$prefix/bin/tclink" info)
echo "$info" | grep -q "^driver          $libdir/libtclink32.so\$" || { echo "$info"; exit 1; }
echo "install test passed"
