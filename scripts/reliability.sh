#!/usr/bin/env bash
# Every reliability check, one after the other, and the figures they give:
#   1. fault sweeps through the platform seam, device loss, the bounded soak,
#      instances on several threads and the fuzz corpus replays
#      (ctest -L reliability), plain build;
#   2. the same under the address and undefined-behaviour sanitizers, with
#      leak checks;
#   3. the concurrency tests under the thread sanitizer;
#   4. libFuzzer on every fuzz target (scripts/fuzz.sh);
#   5. the long soak (scripts/soak.sh).
# The figures go to build-reliability/figures.txt; docs/reliability.md
# quotes them.
#   scripts/reliability.sh                       60 s per fuzz target, 50000 soak transactions
#   scripts/reliability.sh --fuzz-seconds N      N seconds per fuzz target
#   scripts/reliability.sh --transactions N      N soak transactions
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=60
transactions=50000
while [ $# -gt 0 ]; do
  case "$1" in
    --fuzz-seconds) fuzz_seconds=${2:?--fuzz-seconds needs a number}; shift ;;
    --transactions) transactions=${2:?--transactions needs a number}; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "reliability: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

jobs=$(nproc)
started=$(date +%s)
section() { printf '\n=== %s (%ss)\n' "$1" "$(( $(date +%s) - started ))"; }
targets=(reliability_fault_tests reliability_soak_tests reliability_concurrency_tests
         reply_path_fuzzer init_file_fuzzer address_parser_fuzzer)

build_targets() { # dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DTCLINK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}" -- --no-print-directory >/dev/null
}

out=build-reliability
section "reliability tests, plain build"
build_targets "$out"
ctest --test-dir "$out" --no-tests=error --output-on-failure -j"$jobs" -L reliability
# The sweeps once more, for their figures.
"$out/tests/reliability/reliability_fault_tests" --gtest_brief=1 \
  --gtest_filter='*FaultSweep*:*DeviceLoss*' --gtest_output="json:$out/sweep.json" >/dev/null

section "reliability tests, address and undefined-behaviour sanitizers"
build_targets "$out-asan" -DTCLINK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$out-asan" --no-tests=error --output-on-failure -j"$jobs" -L reliability

section "concurrency tests, thread sanitizer"
build_targets "$out-tsan" -DTCLINK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir "$out-tsan" --no-tests=error --output-on-failure -j"$jobs" -L concurrency

section "fuzzing, ${fuzz_seconds}s per target"
scripts/fuzz.sh --seconds "$fuzz_seconds" | tee "$out/fuzz.txt"

section "soak"
scripts/soak.sh --transactions "$transactions"

section "figures"
property() { grep -o "\"$1\": \"[0-9]*\"" "$out/sweep.json" | grep -o '[0-9][0-9]*' || true; }
{
  echo "date=$(date -u +%Y-%m-%d)"
  sed -n 's/^fuzz: \([a-z_]*\) clean, \([0-9]*\) executions (\([0-9]*\)\/s), corpus \([0-9]*\) inputs$/fuzz_\1_executions=\2\nfuzz_\1_per_second=\3\nfuzz_\1_corpus=\4/p' \
    "$out/fuzz.txt"
  echo "sweep_cases=$(property faults_injected | wc -l)"
  echo "sweep_faults_injected=$(property faults_injected | awk '{s += $1} END {print s + 0}')"
  echo "device_loss_failing_calls=$(property failing_calls | awk '{s += $1} END {print s + 0}')"
  echo "device_loss_wall_ms=$(property failing_calls_wall_ms | awk '{s += $1} END {print s + 0}')"
  echo "device_loss_cpu_ms=$(property failing_calls_cpu_ms | awk '{s += $1} END {print s + 0}')"
  sed 's/^/soak_/' "$out/soak-report.txt"
} > "$out/figures.txt"
cat "$out/figures.txt"
section "every reliability check passed"
