#!/usr/bin/env bash
# io_cost.sh [BUILD_DIR] [BATCHES]: builds BUILD_DIR (default build), runs
# io_bench under callgrind and prints the instructions per command of
# request submission beyond the request builder, and per consumed entry of
# the completion pass beyond the request's callback.
#
# Each is a function's inclusive cost minus that of the one function it
# calls for the part left out: the builder (reached through the builders'
# table) and the callback (io_done). Tracing is off, so the trace record
# sites cost their enable test only.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
batches=${2:-200}

. "$top/bench/callgrind.sh"
bench_profile "$dir" io_bench -- "$batches" >/dev/null

# One function's inclusive cost is the first line that names it.
callgrind_annotate --inclusive=yes --threshold=100 "$profile" | awk -v n="$((batches * 128))" '
	function cost(name) { return (name in incl) ? incl[name] : -1 }
	{
		ir = $1; gsub(",", "", ir)
		if (match($0, /:[A-Za-z_:<>() ]*(nvme_pcie_qpair_submit_request|nvme_pcie_qpair_build_contig_request|nvme_pcie_qpair_process_completions|io_done)\(/)) {
			fn = substr($0, RSTART, RLENGTH)
			sub(/\($/, "", fn); sub(/.*[: ]/, "", fn)
			if (!(fn in incl)) incl[fn] = ir
		}
	}
	END {
		if (cost("nvme_pcie_qpair_submit_request") < 0 || cost("nvme_pcie_qpair_build_contig_request") < 0 ||
		    cost("nvme_pcie_qpair_process_completions") < 0 || cost("io_done") < 0) {
			print "io_cost.sh: a function is missing from the profile (inlined?)" > "/dev/stderr"
			exit 1
		}
		printf "submission: %.1f instructions per command beyond the builder\n",
			(incl["nvme_pcie_qpair_submit_request"] - incl["nvme_pcie_qpair_build_contig_request"]) / n
		printf "completion pass: %.1f instructions per entry beyond the callback\n",
			(incl["nvme_pcie_qpair_process_completions"] - incl["io_done"]) / n
	}'
