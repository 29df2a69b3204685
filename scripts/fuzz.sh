#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang, libFuzzer and the address and
# undefined-behaviour sanitizers in build-fuzz/, then fuzzes each target for
# a bounded time, starting from its seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh                   10 minutes per target
#   scripts/fuzz.sh --smoke           20 seconds per target
#   scripts/fuzz.sh --seconds N       N seconds per target
#   scripts/fuzz.sh ... NAME...       only the named targets
# Inputs found on the way are kept in build-fuzz/corpus/<name>/, crashing
# inputs in build-fuzz/artifacts/<name>/. Replay one with
#   build-fuzz/fuzz/<name>_fuzzer <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) seconds=20 ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

build=build-fuzz
cmake -S . -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTCLINK_SANITIZE= \
  -DTCLINK_FUZZ_ENGINE=libfuzzer \
  -DTCLINK_BUILD_TESTS=ON -DTCLINK_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target tclink_fuzzers -j"$(nproc)" -- --no-print-directory >/dev/null

if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build/fuzz/targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${targets[@]}"; do
  binary=$build/fuzz/${name}_fuzzer
  if [ ! -x "$binary" ]; then
    echo "fuzz: no target $name" >&2
    failed+=("$name")
    continue
  fi
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  log=$build/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  flags=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/${name}_fuzzer.dict" ] && flags+=(-dict="fuzz/${name}_fuzzer.dict")
  if [ -f "fuzz/${name}_fuzzer.options" ]; then
    while read -r option; do
      [ -n "$option" ] && [ "${option:0:1}" != "#" ] && flags+=("$option")
    done < "fuzz/${name}_fuzzer.options"
  fi

  echo "fuzz: $name for ${seconds}s"
  status=0
  "$binary" "${flags[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $name clean, ${runs:-?} executions (${rate:-?}/s), corpus $(find "$corpus" -type f | wc -l) inputs"
  else
    echo "fuzz: $name FAILED (exit $status) after ${runs:-?} executions; log $log" >&2
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 20 >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
