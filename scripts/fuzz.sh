#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for the given number of seconds (default 30), starting from the seed
# corpus under fuzz/corpus. A crash, a sanitizer report or a broken round trip fails the run and
# leaves the input in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTRA_FUZZ=ON >/dev/null
cmake --build build/fuzz --target vtjs_fuzz stratum_fuzz
mkdir -p build/fuzz/artifacts
for target in vtjs stratum; do
    corpus=build/fuzz/corpus/$target
    mkdir -p "$corpus"
    dict=()
    [ -f fuzz/$target.dict ] && dict=(-dict=fuzz/$target.dict)
    echo "Fuzzing $target for ${seconds}s"
    # A generous per-input time-out: on a loaded machine the sanitizer's quarantine recycling alone
    # can stall one input for seconds.
    ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:quarantine_size_mb=64 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=60 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/${target}- "${dict[@]}" \
        "$corpus" fuzz/corpus/$target
done
