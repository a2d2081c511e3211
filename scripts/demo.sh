#!/usr/bin/env bash
# The main job on a generated sample project, in a throwaway home: builds varnox, then runs
# the vault's main road and prints what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
VARNOX=$PWD/build/bin/varnox
tmp=$(mktemp -d /tmp/varnox-demo.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" VARNOX_ROOT="$tmp/home/.varnox"
mkdir -p "$HOME"
echo "+ varnox version"
"$VARNOX" version
