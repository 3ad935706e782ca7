#!/usr/bin/env bash
# Sets everything up, builds, and boots the simulated CPU module from the
# device folder run/device (made from the default one, device/, on first
# use). Arguments go to the board program; --help lists them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" -DPEKU_BENCH=OFF
if [ ! -d "$root/run/device" ]; then
  mkdir -p "$root/run"
  cp -r "$root/device" "$root/run/device"
fi
exec "$root/build/platform/board/cpumodule" --device "$root/run/device" --rom "$root/build/rom" "$@"
