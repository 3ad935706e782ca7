#!/usr/bin/env bash
# Sets everything up, builds, and runs all tests: once in the normal build and
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
"$root/scripts/format.sh" --check
"$root/scripts/single_names.sh"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

if [ "${PEKU_SKIP_SANITIZE:-0}" != 1 ]; then
  "$root/scripts/build.sh" "$root/build-san" -DPEKU_SANITIZE=ON -DPEKU_BENCH=OFF
  (cd "$root/build-san" && ASAN_OPTIONS=handle_segv=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs")
fi
