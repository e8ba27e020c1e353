#!/bin/sh
# Runs the command in a network and IPC namespace of its own (loopback up) when the host allows one,
# so that neither a miner on this host nor another test holds the IPC name, the instance record or a
# port the program's tests use; else runs it as it is.
for prefix in "-n -i" "-r -n -i"; do
    if /usr/bin/unshare $prefix -- /bin/sh -c 'ip link set lo up' 2>/dev/null; then
        exec /usr/bin/unshare $prefix -- /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
done
exec "$@"
