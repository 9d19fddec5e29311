#!/usr/bin/env bash
# Formats the tracked C++ files by .clang-format in place; with --check, lists those it would change and fails.
# Usage: scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" != --check ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1) && exit 0
differ=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ -z "$differ" ]; then
  echo "format-check: clang-format failed: $report" >&2
  exit 1
fi
echo "format-check: $(wc -l <<<"$differ") files differ from .clang-format (make format rewrites them):" >&2
echo "$differ" >&2
exit 1
