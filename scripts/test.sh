#!/usr/bin/env bash
# The test command. In order:
# - the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer), whose tests include the
#   layering check on the compiler's include graph and the npm interop test;
# - the Release configuration with the tests and benchmarks (gcc -O3 sees warnings the debug build does
#   not), built only, as scripts/bench.sh builds it: the benchmarks are built there alone;
# - the tests built with clang (without debug information, built only);
# - the Debian package (scripts/package.sh, in build/package), which CTest lints and installs, and the
#   kept Debian 12 roots of its tests (scripts/testroot.sh);
# - each fuzz target for 30 s in its own clang build (scripts/fuzz.sh), beside
# - ThreadSanitizer over every threaded suite (scripts/tsan.sh);
# - every test of the test configuration with CTest, whose summary closes the output.
# Each step prints one line; its full output is in build/logs/STEP.log, whose end it prints on failure.
# In CI (CI=true) a test that cannot find what scripts/deps.sh installs fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)
logs=build/logs
mkdir -p "$logs"
failed=()

# step NAME COMMAND...: runs the command with its output in $logs/NAME.log and says how it went.
step() {
    local name=$1 start=$SECONDS
    shift
    if "$@" >"$logs/$name.log" 2>&1; then
        echo "$name: ok, $((SECONDS - start)) s"
    else
        echo "$name: FAILED after $((SECONDS - start)) s; the end of $logs/$name.log:"
        tail -n 80 "$logs/$name.log"
        failed+=("$name")
    fi
}

build_tests() {
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
          -DVELTRA_TESTS=ON -DVELTRA_SANITIZE=ON
    cmake --build build/test -j "$jobs"
}
step build-test build_tests
[ ${#failed[@]} -eq 0 ] || exit 1
step build-release bash scripts/bench.sh --build-only

# The tree builds with both of Debian's compilers, tests included: clang refuses some code gcc takes.
build_clang() {
    CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRA_TESTS=ON \
          -DCMAKE_C_FLAGS=-g0 -DCMAKE_CXX_FLAGS=-g0
    cmake --build build/clang -j "$jobs"
}
step build-clang build_clang
step package bash scripts/package.sh
# The kept Debian 12 roots the package tests start from: made once, later only found (scripts/testroot.sh).
step test-roots bash -c 'bash scripts/testroot.sh run && bash scripts/testroot.sh base'

# The fuzzers run one core each for a fixed time: the ThreadSanitizer build and tests share the machine
# with them rather than wait. Each target's summary is printed when all are done.
bash scripts/fuzz.sh 30 >"$logs/fuzz.log" 2>&1 &
fuzz=$!
step tsan bash scripts/tsan.sh
grep -E "tests passed|tests failed" "$logs/tsan.log" | tail -n 1 || true
wait $fuzz || failed+=(fuzz)
cat "$logs/fuzz.log"

[ ${#failed[@]} -eq 0 ] || echo "test.sh: FAILED: ${failed[*]} (see above); CTest runs all the same"
status=0
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300 || status=$?
[ ${#failed[@]} -eq 0 ] || status=1
exit $status
