#!/usr/bin/env bash
# Sets everything up and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -x build/tools/tclink ]; then
  exec build/tools/tclink demo "$@"
fi
exec build/tools/tclink-probe "$@"
