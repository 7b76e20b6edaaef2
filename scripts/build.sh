#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the tree into DIR.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
