#!/usr/bin/env bash
# Builds with warnings as errors and runs every test: a normal build (each
# program also under valgrind where it is installed), then AddressSanitizer
# and UndefinedBehaviorSanitizer, then clang++ where it is installed.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
variants=(normal sanitize)
if command -v clang++ >/dev/null; then
	variants+=(clang)
else
	echo "=== clang build skipped: no clang++"
fi
for variant in "${variants[@]}"; do
	dir="$top/build-ci-$variant"
	opts=(-DVELK_WERROR=ON)
	# the normal build also runs every program under valgrind, when it is there
	if [ "$variant" = normal ]; then
		memcheck=OFF
		command -v valgrind >/dev/null && memcheck=ON
		opts+=(-DVELK_MEMCHECK=$memcheck)
	fi
	[ "$variant" = sanitize ] && opts+=(-DVELK_SANITIZE=ON)
	[ "$variant" = clang ] && opts+=(-DCMAKE_CXX_COMPILER=clang++)
	echo "=== $variant build"
	"$top/scripts/build.sh" "$dir" "${opts[@]}"
	(cd "$dir" && ctest --output-on-failure -j "$(nproc)")
done
