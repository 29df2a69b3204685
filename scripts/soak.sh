#!/usr/bin/env bash
# The long soak: tens of thousands of reads, writes and bit writes against
# the simulator with random line faults (bad FCS, end codes, "IC", silence,
# truncation, noise, floods, delays beyond the time-out) at a set rate.
#   scripts/soak.sh                         50000 transactions, fault rate 0.1
#   scripts/soak.sh --transactions N        N transactions
#   scripts/soak.sh --rate R                share R of replies hit by a fault
#   scripts/soak.sh --seed S                another random sequence
# Builds the soak test in build-reliability/ and writes its figures to
# build-reliability/soak-report.txt (key=value lines). The test suite runs a
# bounded version of the same test.
set -euo pipefail
cd "$(dirname "$0")/.."

transactions=50000
rate=0.1
seed=1
while [ $# -gt 0 ]; do
  case "$1" in
    --transactions) transactions=${2:?--transactions needs a number}; shift ;;
    --rate) rate=${2:?--rate needs a number}; shift ;;
    --seed) seed=${2:?--seed needs a number}; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

build=build-reliability
cmake -S . -B "$build" -DTCLINK_WERROR=ON >/dev/null
cmake --build "$build" --target reliability_soak_tests -j"$(nproc)" -- --no-print-directory >/dev/null

report=$PWD/$build/soak-report.txt  # the test runs in a directory of its own
echo "soak: $transactions transactions, fault rate $rate, seed $seed"
TCLINK_SOAK_TRANSACTIONS=$transactions TCLINK_SOAK_FAULT_RATE=$rate TCLINK_SOAK_SEED=$seed \
TCLINK_SOAK_REPORT=$report \
  "$build/tests/reliability/reliability_soak_tests" --gtest_brief=1 >"$build/soak.log" 2>&1 || {
    echo "soak: FAILED; log $build/soak.log" >&2
    grep -E 'Failure|transaction|Expected|Which is' "$build/soak.log" | head -n 20 >&2 || true
    exit 1
  }
cat "$report"
echo "soak: clean; figures in $report"
