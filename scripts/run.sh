#!/usr/bin/env bash
# Builds the release configuration and runs veltra-cli with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target veltra-cli
exec build/release/veltra-cli "$@"
