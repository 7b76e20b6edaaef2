#!/usr/bin/env bash
# install-deps.sh [package...]: installs the Debian packages the build needs,
# and those named, only those that are missing.
set -eu
need=()
for pkg in cmake g++ make pkg-config libcunit1-dev "$@"; do
	dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
		need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "installing: ${need[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
