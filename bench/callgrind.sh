# shellcheck shell=bash
# Sourced by the cost scripts. bench_profile DIR PROGRAM [VALGRIND OPTIONS...]
# [-- ARGS...]: builds DIR, refuses a sanitizer build (the sanitizers' own
# instructions would be counted as the transport's), runs DIR/bench/PROGRAM
# under callgrind (its standard output passed on) and leaves the profile in
# $profile, removed on exit. The caller sets $top, the source tree.
bench_profile() {
	local name dir program
	name=$(basename "$0")
	dir=$1
	program=$2
	shift 2
	local opts=()
	while [ $# -gt 0 ] && [ "$1" != -- ]; do
		opts+=("$1")
		shift
	done
	[ $# -gt 0 ] && shift

	command -v valgrind >/dev/null || { echo "$name: valgrind not found" >&2; exit 1; }
	"${top:?}/scripts/build.sh" "$dir" >/dev/null
	if grep -q '^VELK_SANITIZE:BOOL=ON' "$dir/CMakeCache.txt"; then
		echo "$name: $dir is a sanitizer build" >&2
		exit 1
	fi

	profile=$(mktemp)
	trap 'rm -f "$profile" "$profile.log"' EXIT
	valgrind --tool=callgrind "${opts[@]}" --callgrind-out-file="$profile" \
		--log-file="$profile.log" "$dir/bench/$program" "$@" ||
		{ cat "$profile.log" >&2; exit 1; }
}
