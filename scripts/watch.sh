#!/usr/bin/env bash
# Watch the mining road without boards: builds the program and the virtual-board harness, then starts
# N virtual VT01 boards on a mocked USB bus (each hashing at 20 kH/s), the test pool, the maker-services
# double and the program mining against them, all on loopback, with the program's console in this
# terminal. The program's API listens on loopback with the user "watcher" and a password made for this
# run; the status page's address, with both, is printed first: http://watcher:...@127.0.0.1:PORT/dashboard
#
#   bash scripts/watch.sh [BOARDS] [ALGORITHM]      (defaults: 4 sha256; keys: s, p, m, q)
set -euo pipefail
cd "$(dirname "$0")/.."
boards="${1:-4}"
algorithm="${2:-sha256}"
bash scripts/deps.sh --test
cmake -S . -B build/watch -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_TESTS=ON >/dev/null
cmake --build build/watch --target veltra-cli vt01-harness
exec /usr/bin/python3 tests/e2e/road.py --program build/watch/veltra-cli \
    --harness build/watch/tests/devices/vt01-harness --boards "$boards" --algorithm "$algorithm" --page
