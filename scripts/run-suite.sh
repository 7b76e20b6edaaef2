#!/usr/bin/env bash
# Builds and runs the transport suite; arguments go to the program
# (e.g. -l, -t test_prp_list_append).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" >/dev/null
exec "$top/build/suite/nvme_pcie_ut" "$@"
