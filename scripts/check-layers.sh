#!/usr/bin/env bash
# Checks that every include of the driver points down its layers:
#
#   entry -> address, protocol -> serial link -> port -> platform
#
# with scan/ (text scanning) and host/ (the log service) as leaves that any
# layer may use, and the host's public headers (include/tclink) known to
# entry, address and protocol only. Prints each include that runs up and
# fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# check DIR PATTERN WHY: no file under DIR may include what PATTERN matches.
check() {
  local dir=$1 pattern=$2 why=$3 hits
  hits=$(grep -rnE "^#include +\"($pattern)" "$dir" --include='*.h' --include='*.cpp' || true)
  if [ -n "$hits" ]; then
    printf 'check-layers: %s\n%s\n' "$why" "$hits" >&2
    status=1
  fi
}

check scan    'entry/|address/|protocol/|serial/|driver_records\.h|hmirun\.h' \
  "scan/ is a leaf"
check host    'entry/|address/|protocol/|serial/|scan/' "host/ is a leaf"
check address 'entry/|protocol/|serial/' "address/ includes only scan/, host/ and the host records"
check protocol 'entry/|serial/(port|platform|posix/|win32/)' \
  "protocol/ reaches the line through the serial link only"
check serial  'entry/|address/|protocol/|driver_records\.h|hmirun\.h' \
  "serial/ knows neither the protocol nor the host records"
for platform in serial/posix serial/win32; do
  check "$platform" 'serial/(port|link|stopwatch)\.h' "a platform knows only the seam"
done
check serial/port.cpp 'serial/link\.h|serial/stopwatch\.h' "the port layer lies below the link"

[ $status -eq 0 ] && echo "check-layers: every include points down the layers"
exit $status
