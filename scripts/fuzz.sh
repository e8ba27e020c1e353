#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz (or $VELTRA_FUZZ_BUILD) with $VELTRA_JOBS jobs and runs each
# for the given number of seconds (default 30), starting from the seed corpus under fuzz/corpus. Prints
# one summary line a target; the build's and each target's full output stay in the build folder
# (build.log, TARGET.log). A crash, a sanitizer report or a broken invariant fails the run, prints the end
# of that target's output and leaves the input in the build folder's artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=${VELTRA_FUZZ_BUILD:-build/fuzz}
jobs=${VELTRA_JOBS:-$(nproc)}
targets=()
for source in fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
done
mkdir -p "$build"
# Line tables only (-g1): a crash's or a sanitizer's stack keeps its files and lines.
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_FUZZ=ON \
           -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" &&
       cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"; } >"$build/build.log" 2>&1; then
    echo "fuzz: the build failed; the end of $build/build.log:"
    tail -n 60 "$build/build.log"
    exit 1
fi
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    mkdir -p "$corpus" "fuzz/corpus/$target"
    dict=()
    [ -f fuzz/$target.dict ] && dict=(-dict=fuzz/$target.dict)
    log=$build/$target.log
    # A generous per-input time-out: on a loaded machine the sanitizer's quarantine recycling alone
    # can stall one input for seconds.
    if ! ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:quarantine_size_mb=64 \
         UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
         "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=60 -rss_limit_mb=2048 \
         -print_final_stats=1 -artifact_prefix="$build/artifacts/${target}-" "${dict[@]}" \
         "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
        echo "fuzz $target: FAILED; the end of $log:"
        tail -n 60 "$log"
        exit 1
    fi
    # libFuzzer's last status line: runs, coverage, corpus, speed, memory.
    echo "fuzz $target (${seconds} s): $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | tr -s '[:blank:]' ' ')"
done
