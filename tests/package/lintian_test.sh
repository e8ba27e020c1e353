#!/bin/sh
# Lintian over the package scripts/package.sh built: no error and no warning (pedantic tags are shown).
#
#   lintian_test.sh PACKAGE_FOLDER
# Exits 77 (skipped) when no package was built or lintian is missing, unless CI=true.
deb=$(ls "$1"/veltra-cli_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ] || ! command -v lintian >/dev/null; then
    echo "no package in $1 (bash scripts/package.sh), or no lintian: not checked"
    [ "$CI" = true ] && exit 1
    exit 77
fi
out=$(lintian --pedantic --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges')
echo "lintian --pedantic $deb:"
echo "${out:-(nothing)}"
if echo "$out" | grep -Eq '^[EW]: '; then
    exit 1
fi
