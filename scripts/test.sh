#!/usr/bin/env bash
# Checks the layering, builds the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer,
# benchmarks built but not run) and the release program, runs each fuzz target for 30 s, then every
# test with CTest (its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
# No layer includes a higher one.
python3 scripts/check_layers.py
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELTRA_TESTS=ON -DVELTRA_SANITIZE=ON -DVELTRA_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
# The release program too: optimised builds see warnings the debug build does not.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target veltra-cli
# The fuzz targets, 30 s each, in their own clang build.
bash scripts/fuzz.sh 30
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300
