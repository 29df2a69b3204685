#!/usr/bin/env bash
# Measures tclink serve: 4 lines x 25 gates at 1 s, its processor time, the
# read times with 50 API clients at once, the page's first load. Replaces
# the gateway section at the end of docs/performance.md.
#   scripts/bench-serve.sh           60 s of polling alone, 30 s with clients
#   scripts/bench-serve.sh SECONDS   another length
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/setup.sh --deps
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTCLINK_BUILD_BENCH=ON \
  -DTCLINK_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target tclink-serve-bench tclink -j"$(nproc)" -- --no-print-directory >/dev/null

mkdir -p bench/results
build-bench/bench/tclink-serve-bench build-bench/tools/tclink bench/results/serve.md "$seconds"

# The gateway's section comes last in the report: drop the old one, add the new.
report=docs/performance.md
marker='## Gateway (`tclink serve`)'
if grep -qF "$marker" "$report"; then
  sed -i "/^## Gateway (\`tclink serve\`)/,\$d" "$report"
fi
[ -n "$(tail -c1 "$report")" ] && echo >> "$report"
cat bench/results/serve.md >> "$report"
echo "bench-serve: $report"
