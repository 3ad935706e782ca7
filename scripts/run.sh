#!/usr/bin/env bash
# Sets everything up, builds, and boots the simulated CPU module from the
# device folder run/device (made from the default one, device/, on first
# use). Arguments go to the board program; --help lists them.
#
# Shows one line per stage; the build's own output only when it fails (the
# whole of it is kept in build/run-build.log).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
log="$dir/run-build.log"
mkdir -p "$dir"

failed() {
  echo "run: $1 failed:" >&2
  grep -v '^\[ *[0-9]*%\]' "$log" >&2 || true
  exit 1
}

echo "run: setting up"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEKU_BENCH=OFF >"$log" 2>&1 ||
  failed "configuring"
targets=$(cmake --build "$dir" --target help 2>/dev/null | grep '^\.\.\. ' |
  grep -cvE '^\.\.\. (all|clean|depend|edit_cache|rebuild_cache|test|install|list_install_components)( |$)' || true)
echo "run: building $targets targets"
cmake --build "$dir" -j "$(nproc)" -- --no-print-directory >>"$log" 2>&1 || failed "the build"
if [ ! -d "$root/run/device" ]; then
  mkdir -p "$root/run"
  cp -r "$root/device" "$root/run/device"
fi
echo "run: booting the board from run/device"
exec "$dir/platform/board/cpumodule" --device "$root/run/device" --rom "$dir/rom" "$@"
