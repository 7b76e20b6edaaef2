#!/usr/bin/env bash
# Builds and runs the transport suite; arguments go to the program
# (e.g. -l, -t test_prp_list_append).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" >/dev/null
if [ -x "$top/build/suite/nvme_pcie_ut" ]; then
	exec "$top/build/suite/nvme_pcie_ut" "$@"
fi
# Until the suite exists: the runner's own tests.
exec "$top/build/test/ut/mock_ut" "$@"
