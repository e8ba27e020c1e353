#!/usr/bin/env bash
# Builds the Release configuration with the benchmarks and the tests in build/bench (or
# $VELTRA_BENCH_BUILD) and runs every benchmark program, or those whose name matches the first argument
# (a grep pattern, e.g. "crypto|sha256"); --build-only builds and runs nothing (the test command's
# Release build). Each program ends with the ratio of our rate to a reference library's on the same
# case where the machine has one. Numbers from the sanitizer build mean nothing; these are the ones.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELTRA_BENCH_BUILD:-build/bench}
jobs=${VELTRA_JOBS:-$(nproc)}
only=${1:-.}
# The tests are configured too: the bus benchmarks drive the virtual boards that live with them, and
# gcc -O3 sees warnings in them that the debug build does not.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRA_BENCH=ON -DVELTRA_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
[ "$only" = --build-only ] && exit 0
for program in "$build"/bench/*_bench; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    grep -Eq -- "$only" <<<"$name" || continue
    echo "== $name"
    "$program" --benchmark_min_time=0.2
done
