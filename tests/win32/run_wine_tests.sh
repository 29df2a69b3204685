#!/usr/bin/env bash
# Runs the Windows delivery of one build under Wine:
#   1. checks what TCLINK32.DLL and HMIRUN.DLL export and import;
#   2. starts the simulator natively on a pseudo-terminal, maps the Wine
#      ports COM7 and COM12 to it and makes sure COM9 names no device;
#   3. runs the Windows test host (wine_host.exe) against it, and checks
#      that HMIRUN.DLL's own sink appended the host's last line to the file
#      HMIRUN_LOG names.
#
#   run_wine_tests.sh BIN_DIR TCLINK_SIM
#
# BIN_DIR holds TCLINK32.DLL, HMIRUN.DLL and wine_host.exe; WINEPREFIX must
# name a prepared prefix of this run's own, since its port mappings change.
set -euo pipefail
bin=$(cd "$1" && pwd)
sim=$2
: "${WINEPREFIX:?WINEPREFIX must name the prefix to run in}"
export WINEDEBUG=${WINEDEBUG:--all}
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
name=$(basename "$(dirname "$bin")")

fail() { echo "wine tests ($name): $*" >&2; exit 1; }

# ---------------------------------------------------------------------------
# Exports and imports.

# The names in the export name table of a DLL.
exports() {
  "$objdump" -p "$1" | awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                            on && /^[[:space:]]*$/ {exit}
                            on {print $NF}'
}

# The names a DLL imports from one other DLL.
imports_from() {
  "$objdump" -p "$1" |
    awk -v dll="$2" '$0 ~ "DLL Name: " dll "$" {on = 1; next}
                     on && /^[[:space:]]*$/ {exit}
                     on && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+$/ {print $NF}'
}

# The DLLs a DLL imports from.
imported_dlls() {
  "$objdump" -p "$1" | awk '/DLL Name:/ {print $NF}' | sort
}

driver=$bin/TCLINK32.DLL
runtime=$bin/HMIRUN.DLL
[ "$(exports "$driver")" = "DrvMain" ] ||
  fail "TCLINK32.DLL does not export DrvMain alone: $(exports "$driver" | tr '\n' ' ')"
[ "$(imports_from "$driver" HMIRUN.DLL)" = "err" ] ||
  fail "TCLINK32.DLL does not import err alone from HMIRUN.DLL"
# Run-times linked in: nothing beyond the system's DLLs and the host's.
[ "$(imported_dlls "$driver" | tr '\n' ' ')" = "HMIRUN.DLL KERNEL32.dll msvcrt.dll " ] ||
  fail "TCLINK32.DLL imports from $(imported_dlls "$driver" | tr '\n' ' ')"
[ "$(exports "$runtime" | sort | tr '\n' ' ')" = "err hmirun_level hmirun_set_level hmirun_set_sink " ] ||
  fail "HMIRUN.DLL exports $(exports "$runtime" | tr '\n' ' ')"
echo "wine tests ($name): TCLINK32.DLL exports DrvMain alone and imports err from HMIRUN.DLL"

# ---------------------------------------------------------------------------
# The simulated line.

work=$(mktemp -d "${TMPDIR:-/tmp}/tclink-wine.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Unit 1 with the values and faults the test host expects; unit 5 absent.
"$sim" -u 1 -s 1:P12=250 -s 1:P14=12 -s 1:P20=20 -s 1:P21=21 -s 1:P22=22 -s 1:P23=23 \
  -F drop,unit=1,cmd=P20,count=2 -F fcs,unit=1,cmd=P21,always \
  -F endcode=14,unit=1,cmd=P22,count=1 -F cut=5,unit=1,cmd=P23,count=1 \
  -T "$work/transcript" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!

# The first line the simulator prints is its device.
device=
for _ in $(seq 100); do
  device=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
  [ -n "$device" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the simulator ended: $(cat "$work/sim.err")"
  sleep 0.1
done
[ -c "$device" ] || fail "the simulator gave no device"

ln -sfn "$device" "$WINEPREFIX/dosdevices/com7"
ln -sfn "$device" "$WINEPREFIX/dosdevices/com12"
rm -f "$WINEPREFIX/dosdevices/com9"

# Instance 2 reads its gap from a file written as Windows writes text.
printf 'IFG=40\r\n' >"$work/TCLINK02.INT"
# HMIRUN's default sink appends to this file.
printf 'earlier line\n' >"$work/hmirun.log"

# ---------------------------------------------------------------------------
# The test host; the current directory is the one with the initialisation
# file, the DLLs are found beside the program.

status=0
(cd "$work" && HMIRUN_LOG=hmirun.log timeout 120 wine "$bin/wine_host.exe" COM7 COM12 COM9 \
   --rts-fails 2>"$work/wine.err") >"$work/host.out" || status=$?
tr -d '\r' <"$work/host.out"
if [ "$status" -ne 0 ]; then
  echo "--- simulator transcript" >&2; cat "$work/transcript" >&2 || true
  echo "--- wine" >&2; tail -n 20 "$work/wine.err" >&2 || true
  fail "the test host failed (status $status)"
fi
expected_log=$(printf 'earlier line\nwine host: %s' "$(tail -n 1 "$work/host.out" | tr -d '\r')")
[ "$(cat "$work/hmirun.log")" = "$expected_log" ] ||
  fail "HMIRUN.DLL's log file holds: $(cat "$work/hmirun.log")"
echo "wine tests ($name): passed"
