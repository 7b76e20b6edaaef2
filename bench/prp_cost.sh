#!/usr/bin/env bash
# prp_cost.sh [BUILD_DIR] [ITERATIONS]: builds BUILD_DIR (default build),
# runs prp_bench under callgrind and prints the PRP appender's instructions
# per page, with and without the translation double.
#
# The 503-page and 8-page appends differ by 495 pages and by nothing else,
# so their difference drops the per-call cost. Callers are kept apart
# (--separate-callers=4, deep enough for a helper between the appender and
# the translation) so that each size's translation calls are counted apart.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
iterations=${2:-1000}

. "$top/bench/callgrind.sh"
bench_profile "$dir" prp_bench --separate-callers=4 -- "$iterations"

callgrind_annotate --inclusive=yes --threshold=100 "$profile" | awk -v n="$iterations" '
	{
		ir = $1; gsub(",", "", ir); s = ""
		if (match($0, /bench_pages_[0-9]+\(/)) s = substr($0, RSTART + 12, RLENGTH - 13)
	}
	# code inlined from other files is listed apart: add up every part
	s != "" && /:nvme_pcie_prp_list_append\(/ { append[s] += ir }
	s != "" && /:velk_vtophys\(.*'\''nvme_pcie_prp_list_append\(/ { xlate[s] += ir }
	END {
		if (!(503 in append) || !(8 in append) || !(503 in xlate) || !(8 in xlate)) {
			print "prp_cost.sh: the appender or its translation calls are missing" \
				" from the profile (inlined?)" > "/dev/stderr"
			exit 1
		}
		printf "%5s %14s %14s\n", "pages", "append Ir/call", "of it vtophys"
		split("1 8 64 503", sizes, " ")
		for (k = 1; k <= 4; k++) {
			p = sizes[k]
			printf "%5d %14.1f %14.1f\n", p, append[p] / n, xlate[p] / n
		}
		all = (append[503] - append[8]) / (495 * n)
		tr = (xlate[503] - xlate[8]) / (495 * n)
		printf "per page (503 vs 8 pages): %.1f instructions, %.1f of them" \
			" translation, %.1f beyond it\n", all, tr, all - tr
	}'
