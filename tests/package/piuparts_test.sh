#!/bin/sh
# piuparts' install-purge and install-upgrade-purge tests of the .deb scripts/package.sh built, in a copy
# of the kept minimal Debian 12 root (scripts/testroot.sh base); the package's dependencies come from
# Debian's archive, and the version it upgrades from is the same package with a lower version, from a
# folder repository of the test's own.
#
#   piuparts_test.sh PACKAGE_FOLDER
# Exits 77 (skipped) without a package, piuparts or root, unless CI=true.
deb=$(ls "$1"/veltra-cli_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ] || ! command -v piuparts >/dev/null || [ "$(id -u)" != 0 ]; then
    echo "no package in $1 (bash scripts/package.sh), no piuparts or not root: not run"
    [ "$CI" = true ] && exit 1
    exit 77
fi
set -e
deb=$(realpath "$deb")
base=$(bash "$(dirname "$0")/../../scripts/testroot.sh" base)
# Not below /tmp: piuparts binds the repository at the same path in its chroot, whose /tmp is its own.
work=$(mktemp -d /var/tmp/veltra-piuparts-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The earlier version: this package with its version lowered (~earlier sorts before it).
dpkg-deb -R "$deb" "$work/earlier"
sed -i 's/^Version: \(.*\)$/Version: \1~earlier/' "$work/earlier/DEBIAN/control"
mkdir "$work/repo"
dpkg-deb --root-owner-group -b "$work/earlier" "$work/repo/" >/dev/null
(cd "$work/repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)

# What the dependencies (systemd's own tmpfiles, say) leave is theirs: the purge is checked for ours.
piuparts --distribution=bookworm --existing-chroot="$base" --tmpdir="$work" --no-adequate --warn-on-others \
    --mirror="http://deb.debian.org/debian main" \
    --bindmount="$work/repo" --extra-repo="deb [trusted=yes] file://$work/repo ./" \
    --log-file="$work/piuparts.log" "$deb" >/dev/null || status=$?
# Its steps; on a failure, the end of its log too (what was left, the command that failed).
grep -E ' (INFO|ERROR):' "$work/piuparts.log" | grep -v 'converted to'
[ "${status:-0}" = 0 ] || grep -v 'converted to' "$work/piuparts.log" | tail -n 80
exit ${status:-0}
