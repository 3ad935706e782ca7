#!/usr/bin/env bash
# build.sh DIR [-jN | -j N] [cmake options...]: configures and builds the tree
# into DIR. A job count goes to the build step (default: every CPU); every other
# argument goes to the configure step. The benchmarks are built unless an
# option says -DPEKU_BENCH=OFF, so that build/ keeps one configuration
# whichever script configured it last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=$(nproc)
configure=()
bench=(-DPEKU_BENCH=ON)
while [ $# -gt 0 ]; do
  case $1 in
    -j) [ $# -ge 2 ] || { echo "build.sh: -j needs a job count" >&2; exit 2; }
        jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -DPEKU_BENCH=*) bench=(); configure+=("$1"); shift ;;
    *) configure+=("$1"); shift ;;
  esac
done
case $jobs in
  ''|*[!0-9]*|0) echo "build.sh: bad job count '$jobs'" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${bench[@]+"${bench[@]}"} \
  ${configure[@]+"${configure[@]}"} >/dev/null
cmake --build "$dir" -j "$jobs" -- --no-print-directory -s
