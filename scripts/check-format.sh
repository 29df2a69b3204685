#!/usr/bin/env bash
# Checks that the sources follow the project's formatting (.clang-format);
# with --fix, formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."

dirs=(entry address protocol serial scan host hmirun include sim tools tests fuzz bench examples)
mapfile -t files < <(find "${dirs[@]}" -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "check-format: run scripts/check-format.sh --fix and commit the result" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted as .clang-format says"
