#!/usr/bin/env bash
# fuzz.sh [BUILD_DIR] [SECONDS] [TARGET...]: builds the fuzz targets with
# clang for libFuzzer (32-bit, AddressSanitizer and UndefinedBehaviorSanitizer,
# the whole tree instrumented) into BUILD_DIR and runs each for SECONDS,
# all at once, starting from its seeds (the cases of the tests) and what
# earlier runs kept in BUILD_DIR/corpus/TARGET. An input that breaks a
# target's invariant or crashes it is kept as BUILD_DIR/findings/TARGET/
# crash-* (rerun it: BUILD_DIR/.../TARGET FILE) and the script fails.
# Defaults: build-fuzz, 20 s, every target; PEKU_JOBS limits the build's jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-fuzz}
mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
seconds=${2:-20}
shift $(( $# > 2 ? 2 : $# ))
wanted=("$@")

"$root/scripts/setup.sh"
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" -DPEKU_FUZZ=ON -DPEKU_BENCH=OFF "${launcher[@]}" >/dev/null

names=()
paths=()
while read -r name path; do
    [ -n "$name" ] || continue
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
    names+=("$name")
    paths+=("$path")
done < "$dir/fuzz_targets.txt"
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }

echo "fuzz: building ${#names[@]} targets"
if ! log=$(cmake --build "$dir" -j "${PEKU_JOBS:-$(nproc)}" --target "${names[@]}" 2>&1); then
    echo "$log" >&2
    exit 1
fi

echo "fuzz: ${#names[@]} targets, $seconds s each"
pids=()
for i in "${!names[@]}"; do
    n=${names[$i]}
    mkdir -p "$dir/corpus/$n" "$dir/findings/$n"
    (cd "$dir/findings/$n" &&
     PEKU_FUZZ_SEEDS="$dir/corpus/$n" ASAN_OPTIONS=handle_segv=1:detect_leaks=0 \
         UBSAN_OPTIONS=print_stacktrace=1 \
         exec "${paths[$i]}" -max_total_time="$seconds" -timeout=120 -rss_limit_mb=1536 \
             -print_final_stats=1 "$dir/corpus/$n" >"$dir/findings/$n/log" 2>&1) &
    pids+=("$!")
done
status=0
for i in "${!names[@]}"; do
    n=${names[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/findings/$n/log" |
               grep -o '[0-9]*$' || echo "?")
        echo "fuzz: $n: $runs inputs, nothing found"
    else
        status=1
        echo "fuzz: $n FAILED; its log follows (inputs kept in $dir/findings/$n)"
        tail -n 40 "$dir/findings/$n/log"
    fi
done
exit $status
