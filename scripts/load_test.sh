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
ctest_pid=
stop_busy() {
    if [ -n "$ctest_pid" ]; then kill "$ctest_pid" 2>/dev/null || true; fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap stop_busy EXIT
trap 'stop_busy; exit 130' INT TERM

for _ in $(seq "$busy"); do
    bash -c 'while :; do :; done' &
    pids+=("$!")
done
echo "load_test: $busy busy processes (${pids[*]}), $rounds rounds of the suite in $dir"

start=$(date +%s)
status=0
# In the background, so that a signal to this script stops everything at once.
(cd "$dir" && exec ctest -j8 --repeat "until-fail:$rounds" --output-on-failure) &
ctest_pid=$!
wait "$ctest_pid" || status=$?
ctest_pid=
stop_busy
echo "load_test: $(( $(date +%s) - start )) s, ctest exit status $status"
exit "$status"
