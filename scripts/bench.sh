#!/usr/bin/env bash
# Measures the driver against simulated controllers and writes the figures:
#   bench/results/*.json      one file per measurement, and latency.dat
#   docs/performance.md       the report, with the targets and the verdicts
#   docs/performance-latency.png  the distribution of the overhead
#
#   scripts/bench.sh            the full run (about two minutes)
#   scripts/bench.sh --quick    few samples, to see that it all works
#   scripts/bench.sh --uart     also word reads on Linux's 16550 and FT232
#                               drivers in the serial test machine
#                               (scripts/uart-test.sh; a minute more)
#
# Builds an optimised tree in build-bench/. The figures depend on how busy
# the machine is: run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
uart=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick) ;;
    --uart) uart=yes ;;
    *) echo "usage: scripts/bench.sh [--quick] [--uart]" >&2; exit 2 ;;
  esac
done

# The plot is drawn with gnuplot; the build needs what setup.sh installs.
scripts/setup.sh --deps
if ! command -v gnuplot >/dev/null; then
  echo "bench: installing gnuplot-nox"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    gnuplot-nox >/dev/null
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTCLINK_BUILD_BENCH=ON \
  -DTCLINK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target tclink-bench -j"$(nproc)" -- --no-print-directory >/dev/null

uart_figures=()
if [ -n "$uart" ]; then
  reads=200
  [ ${#quick[@]} -gt 0 ] && reads=20
  out=build-uart/vm/out
  rm -f "$out"/bench-figures
  scripts/uart-test.sh -- env TCLINK_UART_READS=$reads TCLINK_UART_REPORT=/tmp/out/bench-figures \
    build-uart/tests/uart/uart_tests --gtest_filter='*ReadTime*' --gtest_brief=1
  echo "machine $(cat "$out"/machine)" >> "$out"/bench-figures
  uart_figures=(--uart "$out"/bench-figures)
fi

# The gateway's section (scripts/bench-serve.sh) is kept across the rewrite.
gateway=$(sed -n '/^## Gateway (`tclink serve`)/,$p' docs/performance.md 2>/dev/null || true)
build-bench/bench/tclink-bench "${quick[@]}" "${uart_figures[@]}" --results bench/results \
  --report docs/performance.md --plot performance-latency.png
if [ -n "$gateway" ]; then printf '\n%s\n' "$gateway" >> docs/performance.md; fi
gnuplot -e "data='bench/results/latency.dat'; out='docs/performance-latency.png'" \
  bench/latency.gp
echo "bench: docs/performance.md, docs/performance-latency.png, bench/results/"
