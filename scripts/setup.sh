#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Idempotent;
# silent when everything is there.
set -euo pipefail

packages=(g++-multilib cmake make libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
          libtomlplusplus-dev clang-format python3 clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
