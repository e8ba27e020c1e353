#!/usr/bin/env bash
# Makes once, and keeps, a Debian 12 (bookworm) root for the package tests; prints its absolute path.
#
#   scripts/testroot.sh run|build|base
#
# run:   a root to boot (systemd, dbus, sshd with its host keys, sudo, python3 and python3-apt, curl, umockdev) holding the
#        runtime libraries of the package and of the test build's vt01-harness, so that a test installs
#        the .deb with dpkg -i and runs the harness without any download.
# build: build-essential and the Build-Depends of debian/control, nothing else: a clean room for
#        dpkg-buildpackage, where a build dependency left undeclared fails the build.
# base:  Debian's minimal base (minbase) with systemd as init, as a fresh host has it: piuparts'
#        starting point.
#
# The root lies in build/testroot/KIND and is made by mmdebstrap from this host's Debian sources. It is
# made again only when what goes into it (mmdebstrap's options: its package list) changed: a hash of
# them is kept in build/testroot/KIND.stamp. Callers of one kind at once wait on its lock, so the root is
# made once; the three kinds have a lock each and can be made at the same time.
# Tests use it copy-on-write (an overlay with the root as its lower layer) and never write into it.
set -euo pipefail
# Read whole before it runs: an edit of this file while a root is made does not derail it.
{
cd "$(dirname "$0")/.."
kind=${1:-}
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list

case "$kind" in
run)
    packages=(
        systemd systemd-sysv dbus openssh-server python3 python3-apt sudo iproute2 curl ca-certificates
        umockdev libumockdev0
        # The package's own runtime libraries (dpkg-shlibdeps of the program).
        libusb-1.0-0 libcurl4 libevent-2.1-7 libevent-core-2.1-7 libevent-pthreads-2.1-7 zlib1g libfmt9
        libsystemd0 libprometheus-cpp-core1.0
        # The sanitizer build's vt01-harness.
        libasan8 libubsan1 libglib2.0-0
    )
    variant=apt
    ;;
build)
    packages=(build-essential)
    variant=buildd
    # The declared build dependencies, as one relation (versions and alternatives kept) for apt-get satisfy.
    build_depends=$(perl -MDpkg::Control::Info -MDpkg::Deps -e \
        'my $src = Dpkg::Control::Info->new("debian/control")->get_source;
         print deps_parse($src->{"Build-Depends"}, build_dep => 1, reduce_arch => 1)->output(), "\n";')
    ;;
base)
    packages=(systemd systemd-sysv)
    variant=minbase
    ;;
*)
    echo "usage: $0 run|build|base" >&2
    exit 2
    ;;
esac

top=$(pwd)/build/testroot
root=$top/$kind
mkdir -p "$top"
exec 9>"$top/$kind.lock"
flock 9
options=()
if [ "$kind" = build ]; then
    options+=(--customize-hook="chroot \"\$1\" apt-get satisfy -y -q --no-install-recommends '$build_depends'")
fi
[ ${#packages[@]} -eq 0 ] || options+=(--include="$(IFS=,; echo "${packages[*]}")")
# Layout 1: bump it when the roots change in a way the options do not show.
hash=$(echo "layout 1 $variant ${options[*]}" | sha256sum | cut -d' ' -f1)
if [ -d "$root" ] && [ "$(cat "$top/$kind.stamp" 2>/dev/null)" = "$hash" ]; then
    echo "$root"
    exit 0
fi

rm -f "$top/$kind.stamp"
rm -rf "$root.new"
echo "making the $kind root in $root (mmdebstrap, $variant: ${packages[*]} ${build_depends:-})" >&2
mmdebstrap --quiet --variant="$variant" "${options[@]}" bookworm "$root.new" "$sources" >&2
if [ -d "$root" ]; then
    # A test may still hold the old root as its lower layer: it goes aside before it goes.
    mv "$root" "$root.old.$$"
    rm -rf "$root.old.$$"
fi
mv "$root.new" "$root"
echo "$hash" >"$top/$kind.stamp"
echo "$root"
exit 0
}
