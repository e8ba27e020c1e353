#!/usr/bin/env bash
# Interoperability check: our pool connection (the Interop test of the pools test program) against a
# pool built on the npm package "stratum" 0.2.4, a Stratum server framework written by others. It covers
# the handshake (subscribe, authorize), set_difficulty and notify as that framework frames them, two
# submits and their answers, and the ping it does not know. CTest runs it as interop_npm_stratum.
#
# Needs node and npm (scripts/deps.sh --test installs them) and the npm registry; the package is
# installed into a folder under the build tree. Exits 77 (a skip) when either is missing, except in
# CI (CI=true), where both must be there. Usage, after the build: bash tests/interop/npm_stratum.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/test}
work=$build/interop-npm
missing() {
    echo "$1" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
command -v node >/dev/null && command -v npm >/dev/null || missing "node/npm missing: bash scripts/deps.sh --test"
mkdir -p "$work"
[ -d "$work/node_modules/stratum" ] || (cd "$work" && npm install --no-audit --no-fund stratum@0.2.4) ||
    missing "the npm registry did not give the package stratum@0.2.4"
cp tests/interop/npm_stratum_server.js "$work/"
read -r port rpc < <(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1",0)) for x in s]
print(*[x.getsockname()[1] for x in s])')
node "$work/npm_stratum_server.js" "$port" "$rpc" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do # at most 10 s for the server to listen
    grep -q '"listening"' "$work/server.log" && break
    kill -0 $server 2>/dev/null || { cat "$work/server.log"; exit 1; }
    sleep 0.1
done
status=0
VELTRA_INTEROP_PORT=$port "$build/tests/pools/pools_tests" --gtest_filter='Interop.*' || status=$?
echo "== what the npm pool saw"
cat "$work/server.log"
exit $status
