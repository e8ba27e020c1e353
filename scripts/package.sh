#!/usr/bin/env bash
# Builds the Debian package of this tree (debian/): the program in Release with Debian's flags and
# hardening, by CMake and Ninja in build/package/obj; the .deb lands in build/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --package
mkdir -p build/package
rm -f build/package/veltra-cli*.deb
dpkg-checkbuilddeps
export DEB_BUILD_OPTIONS="parallel=${VELTRA_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
debian/rules build
debian/rules binary
# The staging files go; the build folder stays for the next, incremental build.
dh_clean
ls build/package/veltra-cli_*.deb
