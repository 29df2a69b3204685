#!/usr/bin/env bash
# Sets everything up and runs every test:
#   1. the whole suite, plain build with warnings as errors;
#   2. the whole suite under the address and undefined-behaviour sanitizers;
#   3. the concurrency tests under the thread sanitizer;
#   4. the i386 build on its own tests;
#   5. the driver on Linux's 16550 and FT232 drivers in a virtual machine;
#   6. bounded fuzzing runs of every fuzz target;
#   7. the Windows build under Wine.
# Before the builds: every include points down the driver's layers, and the
# sources keep the project's formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$(date +%s)

section() { printf '\n=== %s (%ss)\n' "$1" "$(( $(date +%s) - started ))"; }

scripts/setup.sh --deps

section "layers and formatting"
scripts/check-layers.sh
scripts/check-format.sh

run_suite() { # build-dir label-args cmake-args...
  local dir=$1 labels=$2; shift 2
  cmake -S . -B "$dir" -DTCLINK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" -- --no-print-directory >/dev/null
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" $labels
}

section "plain build"
run_suite build ""

section "address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan "" -DTCLINK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug

section "thread sanitizer"
if grep -rqs 'concurrency' tests --include=CMakeLists.txt; then
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite build-tsan "-L concurrency" -DTCLINK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
else
  echo "no concurrency tests yet"
fi

section "i386 build"
run_suite build-i386 "" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DTCLINK_BUILD_TOOLS=OFF

section "serial drivers in a virtual machine"
TCLINK_UART_BUILD=build scripts/uart-test.sh

if [ -x scripts/fuzz.sh ]; then
  section "bounded fuzzing"
  scripts/fuzz.sh --smoke
fi

section "Windows build under Wine"
scripts/wine-test.sh

section "all suites passed"
