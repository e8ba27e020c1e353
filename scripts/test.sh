#!/usr/bin/env bash
# Builds the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer, benchmarks
# built but not run), runs every test with CTest, then each fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DVELTRA_TESTS=ON -DVELTRA_SANITIZE=ON -DVELTRA_BENCH=ON >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300
# The fuzz targets, 30 s each, in their own clang build.
bash scripts/fuzz.sh 30
