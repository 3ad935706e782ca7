#!/usr/bin/env bash
# Sets everything up, builds what the board needs (the board program,
# ceimage and the ROM files: the target "board"; scripts/test.sh builds the
# rest), and boots the simulated CPU module from the device folder run/device
# (made from the default one, device/, on first use). Arguments go to the
# board program; --help lists them.
#
# Shows one line per stage and, while it builds, a progress line every few
# seconds from the build's own counts; the build's output only when it fails
# (the whole of it is kept in build/run-build.log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
log="$dir/run-build.log"
board="$dir/platform/board/cpumodule"

# --help only asks the board program: no build when it is there.
for a in "$@"; do
  case "$a" in
    --help|-h) if [ -x "$board" ]; then exec "$board" --help; fi ;;
  esac
done

mkdir -p "$dir"
failed() {
  echo "run: $1 failed:" >&2
  grep -v '^\[ *[0-9]*%\]' "$log" >&2 || true
  exit 1
}

echo "run: setting up"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 ||
  failed "configuring"
# The targets the board needs, with those they are made of (the closure of
# "board" in the build's target graph): make says "Built target" once for
# each.
total=$(awk -v root="CMakeFiles/board.dir/all" '
  NF == 2 && $1 ~ /\.dir\/all:$/ && $2 ~ /\.dir\/all$/ { t = $1; sub(/:$/, "", t); dep[t] = dep[t] " " $2 }
  END { sp = 0; stack[++sp] = root; n = 0
        while (sp > 0) { t = stack[sp--]; if (t in seen) continue; seen[t] = 1; n++
                         k = split(dep[t], d, " "); for (i = 1; i <= k; i++) stack[++sp] = d[i] }
        print n }' "$dir/CMakeFiles/Makefile2")
echo "run: building the board ($total targets; the first build takes a few minutes)"
cmake --build "$dir" -j "$(nproc)" --target board -- --no-print-directory >>"$log" 2>&1 &
build=$!
while kill -0 "$build" 2>/dev/null; do
  sleep 3
  kill -0 "$build" 2>/dev/null || break
  built=$(grep -c '^\[ *[0-9]*%\] Built target' "$log" || true)
  percent=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -1 | tr -dc '0-9' || true)
  echo "run: building $built/$total (${percent:-0} %)"
done
wait "$build" || failed "the build"
echo "run: built"
if [ ! -d "$root/run/device" ]; then
  mkdir -p "$root/run"
  cp -r "$root/device" "$root/run/device"
fi
# The board program names the device folder it boots in its first line, once
# it has taken the options (a --device given here comes after this one).
exec "$board" --device "$root/run/device" --rom "$dir/rom" "$@"
