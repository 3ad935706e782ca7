#!/usr/bin/env bash
# load_test.sh [BUILD_DIR] [BUSY] [ROUNDS]: runs the whole test suite ROUNDS
# times (ctest --repeat until-fail) beside BUSY processes that keep the CPUs
# busy, to show that no test depends on how fast the host runs it. The busy
# processes are started here and stopped by their pids, also when the run is
# interrupted. Defaults: build, 20 busy processes, 20 rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
busy=${2:-20}
rounds=${3:-20}

pids=()
stop_busy() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap stop_busy EXIT INT TERM

for _ in $(seq "$busy"); do
    bash -c 'while :; do :; done' &
    pids+=("$!")
done
echo "load_test: $busy busy processes (${pids[*]}), $rounds rounds of the suite in $dir"

start=$(date +%s)
status=0
(cd "$dir" && ctest -j8 --repeat "until-fail:$rounds" --output-on-failure) || status=$?
stop_busy
echo "load_test: $(( $(date +%s) - start )) s, ctest exit status $status"
exit "$status"
