#!/bin/sh
# isolated.sh gives a command a /tmp of its own: what it writes there reaches neither the host nor
# another isolated command, while a folder of the host's /tmp that it names or runs in (a checkout
# there) stays at its own path. Skipped (77) where the host gives no such namespaces.
isolated="$(cd "$(dirname "$0")" && pwd)/isolated.sh"
sh "$isolated" --check || { echo "no namespaces here: not run"; exit 77; }
place=$(mktemp -d /tmp/veltra-isolated-XXXXXX) || exit 1
trap 'rm -rf "$place"' EXIT
echo checkout >"$place/named"
mkdir "$place/here"
probe=/tmp/veltra-isolated-probe.$$
status=0
# fails WHAT: says so and marks the test failed.
fails() { echo "FAILED: $1"; status=1; }

# The probe's name goes in the environment: a name among the arguments would be bound.
inside=$(cd "$place/here" && PROBE=$probe sh "$isolated" /bin/sh -c \
    'echo one >"$PROBE"; cat "$1"; pwd; sh "$2" /bin/sh -c "test -e \"\$PROBE\" && echo shared"' \
    sh "$place/named" "$isolated")
[ -e "$probe" ] && { rm -f "$probe"; fails "a file made in the isolated /tmp reached the host's"; }
case $inside in *shared*) fails "a file made in one isolated /tmp was seen by another" ;; esac
case $inside in *checkout*) ;; *) fails "a named file of the host's /tmp was not there: $inside" ;; esac
case $inside in *"$place/here"*) ;; *) fails "the working folder under /tmp was not kept: $inside" ;; esac
exit $status
