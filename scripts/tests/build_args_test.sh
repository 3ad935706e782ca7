#!/usr/bin/env bash
# build.sh's arguments: a job count (-jN or -j N) goes to the build step and
# never to the configure step; every other argument goes to the configure
# step. A cmake stand-in on the PATH records both calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CMAKE_CALLS"
STUB
chmod +x "$work/bin/cmake"

fail=0
check() {  # check ARGS... -- CONFIGURE_TAIL BUILD_JOBS
    local args=() configure build
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    configure=$1 build=$2
    : >"$work/calls"
    if ! CMAKE_CALLS="$work/calls" PATH="$work/bin:$PATH" \
        "$root/scripts/build.sh" "$work/out" ${args[@]+"${args[@]}"} >/dev/null 2>&1; then
        echo "FAIL: build.sh ${args[*]} failed"; fail=1; return
    fi
    local first second
    first=$(sed -n 1p "$work/calls") second=$(sed -n 2p "$work/calls")
    if [ "$first" != "-S $root -B $work/out -DCMAKE_BUILD_TYPE=RelWithDebInfo$configure" ]; then
        echo "FAIL: build.sh ${args[*]}: configure got '$first'"; fail=1
    fi
    if [ "$second" != "--build $work/out -j $build -- --no-print-directory -s" ]; then
        echo "FAIL: build.sh ${args[*]}: build got '$second'"; fail=1
    fi
}

# The benchmarks are on unless an option says otherwise.
check -- " -DPEKU_BENCH=ON" "$(nproc)"
check -j4 -- " -DPEKU_BENCH=ON" 4
check -j 3 -- " -DPEKU_BENCH=ON" 3
check -DPEKU_BENCH=OFF -j2 -DPEKU_SANITIZE=ON -- " -DPEKU_BENCH=OFF -DPEKU_SANITIZE=ON" 2

# A job count that is no number is refused before anything runs.
for bad in -jx "-j" "-j 0"; do
    : >"$work/calls"
    # shellcheck disable=SC2086
    if CMAKE_CALLS="$work/calls" PATH="$work/bin:$PATH" "$root/scripts/build.sh" "$work/out" $bad \
        >/dev/null 2>&1 || [ -s "$work/calls" ]; then
        echo "FAIL: build.sh $bad was not refused"; fail=1
    fi
done
[ $fail -eq 0 ] && echo "build.sh arguments: ok"
exit $fail
