#!/usr/bin/env bash
# Builds the Debian source package and the .deb of this tree (debian/) as Debian's own builders do: by
# dpkg-buildpackage in a clean Debian 12 root holding only build-essential and the declared
# Build-Depends (scripts/testroot.sh build), with no network, so a build dependency left undeclared
# fails the build. The source package holds the files of the checkout (git's, without build/ and .git);
# the .dsc, its tarball, the .deb (and its -dbgsym), .buildinfo and .changes land in build/package/.
# Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --package
room=$(bash scripts/testroot.sh build)
version=$(dpkg-parsechangelog -S Version)
out=build/package
work=$out/room
rm -rf "$work" "$out"/veltra-cli[_-]*
mkdir -p "$work/veltra-cli-$version"

# The checkout's files: those git tracks or would track (edits and new files included, what .gitignore
# leaves out not); a tree without git gives all but build/ and .git.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf - | tar -xf - -C "$work/veltra-cli-$version"
else
    tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$work/veltra-cli-$version"
fi

# The kept root stays as it is: the build sees it through an overlay whose upper layer is a tmpfs, in a
# mount namespace of its own (gone with it), with no network, and writes only into the bound folder.
export room work version DEB_BUILD_OPTIONS="parallel=${VELTRA_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}"
mkdir -p "$work/mnt"
unshare --mount --propagation private --net --pid --fork --mount-proc -- /bin/sh -euc '
    mount -t tmpfs tmpfs "$work/mnt"
    mkdir "$work/mnt/upper" "$work/mnt/work" "$work/mnt/root"
    mount -t overlay overlay -o "lowerdir=$room,upperdir=$work/mnt/upper,workdir=$work/mnt/work" "$work/mnt/root"
    mount -t proc proc "$work/mnt/root/proc"
    mount --rbind /dev "$work/mnt/root/dev"
    mkdir -p "$work/mnt/root/build"
    mount --bind "$work" "$work/mnt/root/build"
    exec chroot "$work/mnt/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS" \
        /bin/sh -c "cd /build/veltra-cli-$version && exec dpkg-buildpackage -us -uc -ui"'
find "$work" -maxdepth 1 -type f -exec mv -t "$out" {} +
rm -rf "$work"
ls "$out"/veltra-cli_*.dsc "$out"/veltra-cli_*.deb
