#!/usr/bin/env bash
# Sets everything up, builds, and runs all tests: once in the normal build and
# once with AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz
# targets for 20 s each (scripts/fuzz.sh).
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

# Every fuzz target for 20 s, all at once, from the tests' seeds.
if [ "${PEKU_SKIP_FUZZ:-0}" != 1 ]; then
  "$root/scripts/fuzz.sh" "$root/build-fuzz" 20
fi
