#!/bin/sh
# Runs the command in network, IPC and mount namespaces of its own when the host allows them: loopback
# up, and a /tmp of its own (an empty tmpfs) that holds, at their own paths, only the folders of the
# host's /tmp that the command names or runs in (a checkout there). So neither a miner on this host nor
# another test holds the IPC name, the instance record, the lock and shared-memory key files in /tmp or
# a port the program's tests use. Else runs the command as it is. With --check alone it only says, by
# its exit status, whether it would isolate.

# The setup inside the new namespaces, then the command. The host's /tmp stays the working folder while
# the tmpfs covers it, so the folders to keep are bound from there by relative (uncanonicalized) paths.
inside='
ip link set lo up || exit 1
here=$PWD
cd /tmp && mount -t tmpfs -o mode=1777 veltra-tmp /tmp || exit 1
for path in "$here" "$@"; do
    case $path in /tmp/?*) ;; *) continue ;; esac
    name=${path#/tmp/}
    name=${name%%/*}
    [ -e "$name" ] && [ ! -e "/tmp/$name" ] || continue
    if [ -d "$name" ]; then mkdir "/tmp/$name"; else : >"/tmp/$name"; fi || exit 1
    mount -c --bind "$name" "/tmp/$name" || exit 1
done
cd "$here" && exec "$@"'

for prefix in "-n -i -m" "-r -n -i -m"; do
    if /usr/bin/unshare $prefix -- /bin/sh -c "$inside" sh true 2>/dev/null; then
        [ "$*" = --check ] && exit 0
        exec /usr/bin/unshare $prefix -- /bin/sh -c "$inside" sh "$@"
    fi
done
[ "$*" = --check ] && exit 1
exec "$@"
