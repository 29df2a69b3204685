#!/usr/bin/env bash
# Sets everything up and runs the demo: simulated controllers on a
# pseudo-terminal, a short live poll, a write and the read that shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/tools/tclink demo "$@"
