#!/usr/bin/env bash
# Builds with warnings as errors and runs every test twice: a normal build,
# then AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
for variant in normal sanitize; do
	dir="$top/build-ci-$variant"
	opts=(-DVELK_WERROR=ON)
	[ "$variant" = sanitize ] && opts+=(-DVELK_SANITIZE=ON)
	echo "=== $variant build"
	"$top/scripts/build.sh" "$dir" "${opts[@]}"
	(cd "$dir" && ctest --output-on-failure -j "$(nproc)")
done
