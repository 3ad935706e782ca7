#!/usr/bin/env bash
# Formats the tracked C++ sources with the project's .clang-format.
#   scripts/format.sh          format in place
#   scripts/format.sh --check  list unformatted files and fail (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || { echo "format: clang-format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --check ]; then
  # One clang-format per file, run in parallel; each prints the name of a file it would change.
  mapfile -t bad < <(printf '%s\0' "${files[@]}" |
    xargs -0 -r -n 1 -P "$(nproc)" sh -c 'clang-format --dry-run -Werror "$1" >/dev/null 2>&1 || echo "$1"' _)
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "run scripts/format.sh to format them" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
else
  printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" clang-format -i
fi
