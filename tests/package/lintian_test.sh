#!/bin/sh
# Lintian over the source package and the .deb that scripts/package.sh built: no error and no warning
# (pedantic tags are shown); and each package file the manual page names is one the .deb installs.
#
#   lintian_test.sh PACKAGE_FOLDER
# Exits 77 (skipped) when no package was built or lintian is missing, unless CI=true.
deb=$(ls "$1"/veltra-cli_*.deb 2>/dev/null | head -n 1)
dsc=$(ls "$1"/veltra-cli_*.dsc 2>/dev/null | head -n 1)
if [ -z "$deb" ] || [ -z "$dsc" ] || ! command -v lintian >/dev/null; then
    echo "no package in $1 (bash scripts/package.sh), or no lintian: not checked"
    [ "$CI" = true ] && exit 1
    exit 77
fi
failed=0
for package in "$dsc" "$deb"; do
    out=$(lintian --pedantic --fail-on none "$package" 2>&1 | grep -v '^running with root privileges')
    echo "lintian --pedantic $package:"
    echo "${out:-(nothing)}"
    if echo "$out" | grep -Eq '^[EW]: '; then
        failed=1
    fi
done

# The manual page's files below /lib and /usr: the paths the package installs, not their aliases.
installed=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
named=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/veltra-cli.1.gz | gzip -dc |
        sed -n 's/^\.I \(\/\(lib\|usr\)\/.*\)$/\1/p' | sed 's/\\-/-/g')
[ -n "$named" ] || { echo "the manual page names no file below /lib or /usr"; failed=1; }
for path in $named; do
    if ! echo "$installed" | grep -qxF "$path"; then
        echo "the manual page names $path, which the package does not install"
        failed=1
    fi
done
exit $failed
