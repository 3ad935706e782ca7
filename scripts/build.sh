#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the tree into DIR.
# The benchmarks are built unless an option says -DPEKU_BENCH=OFF, so that
# build/ keeps one configuration whichever script configured it last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
bench=(-DPEKU_BENCH=ON)
for a in "$@"; do
  case "$a" in -DPEKU_BENCH=*) bench=() ;; esac
done
"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${bench[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" -- --no-print-directory -s
