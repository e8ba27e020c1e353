#!/usr/bin/env bash
# Builds the Release configuration with the benchmarks in build/bench (or $VELTRA_BENCH_BUILD) and runs
# every benchmark program, or those whose name matches the first argument (a grep pattern, e.g.
# "crypto|sha256"). Each program ends with the ratio of our rate to a reference library's on the same
# case where the machine has one. Numbers from the sanitizer build mean nothing; these are the ones.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELTRA_BENCH_BUILD:-build/bench}
jobs=${VELTRA_JOBS:-$(nproc)}
only=${1:-.}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
for program in "$build"/bench/*_bench; do
    name=$(basename "$program")
    grep -Eq -- "$only" <<<"$name" || continue
    echo "== $name"
    "$program" --benchmark_min_time=0.2
done
