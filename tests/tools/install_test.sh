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
for file in bin/tclink bin/tclink-sim include/tclink/driver_records.h include/tclink/hmirun.h \
            share/man/man1/tclink.1 share/bash-completion/completions/tclink; do
  [ -e "$prefix/$file" ] || { echo "missing after install: $file"; exit 1; }
done
for file in libtclink32.so libhmirun.so pkgconfig/tclink32.pc cmake/tclink32/tclink32-config.cmake \
            cmake/tclink32/tclink32-config-version.cmake; do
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

# The example host built with CMake against the installed package
# (find_package(tclink32)), run against the installed simulator.
cmake -S "$(dirname "$host")/../../examples" -B "$prefix/example" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]:-}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]:-}" >/dev/null
cmake --build "$prefix/example" >/dev/null
mkdir "$prefix/ports"
"$prefix/bin/tclink-sim" -u 1 -s 1:P0=200 -s 1:P1=210 -l "$prefix/ports/line" >"$prefix/sim.out" 2>&1 </dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; rm -rf "$prefix"' EXIT
for _ in $(seq 100); do grep -q /dev/ "$prefix/sim.out" && break; sleep 0.1; done
example=$(TCLINK_PORTS="$prefix/ports" "$prefix/example/tclink-example" line 1)
echo "$example"
[ "$example" = "unit 1: process value 200, set point 210
wrote set point 211, read back 211" ]

# The completion offers the subcommands, and the line options after one.
completions=$(bash -c 'source "$1"; COMP_WORDS=(tclink re); COMP_CWORD=1; _tclink; echo "${COMPREPLY[*]}";
                       COMP_WORDS=(tclink scan --u); COMP_CWORD=2; _tclink; echo "${COMPREPLY[*]}"' \
              _ "$prefix/share/bash-completion/completions/tclink")
[ "$completions" = "read
--units" ] || { echo "completion: $completions"; exit 1; }
if command -v man >/dev/null; then
  man -l "$prefix/share/man/man1/tclink.1" 2>&1 | grep -q "EXIT STATUS" || { echo "the manual page does not format"; exit 1; }
fi

# The installed tclink finds the installed driver by itself.
info=$(env -u TCLINK_DRIVER "$prefix/bin/tclink" info)
echo "$info" | grep -q "^driver          $libdir/libtclink32.so\$" || { echo "$info"; exit 1; }
echo "install test passed"
