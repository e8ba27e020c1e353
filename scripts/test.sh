#!/usr/bin/env bash
# The test command. In order:
# - the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer), whose tests include the
#   layering check on the compiler's include graph and the npm interop test; its end-to-end tests
#   (CTest's label e2e) start at once, beside the steps below, where the host gives each test
#   namespaces of its own;
# - the Release configuration with the tests and benchmarks (gcc -O3 sees warnings the debug build does
#   not), built only, as scripts/bench.sh builds it: the benchmarks are built there alone;
# - the tests built with clang (without debug information, built only);
# - the Debian package (scripts/package.sh, in build/package), which CTest lints and installs, and the
#   kept Debian 12 roots of its tests (scripts/testroot.sh);
# - each fuzz target for 30 s in its own clang build (scripts/fuzz.sh), beside
# - ThreadSanitizer over every threaded suite (scripts/tsan.sh);
# - every other test of the test configuration with CTest, whose summary closes the output.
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

# The end-to-end tests run the program against virtual boards, pools, a browser and Prometheus: they
# wait on those far more than they compute, one after another, for a quarter of an hour or more. Where
# the host gives each test namespaces of its own (tests/e2e/isolated.sh), they start now, beside the
# steps below, whose builds yield them the processor (nice); CTest's run at the end leaves them out.
# Elsewhere they run in that run, as before.
e2e_tests() {
    local start=$SECONDS status=0
    ctest --test-dir build/test -L e2e --output-on-failure || status=$?
    echo "e2e: $((SECONDS - start)) s"
    return $status
}
e2e=""
last_run=()
if { /usr/bin/unshare -n -i true || /usr/bin/unshare -r -n -i true; } 2>/dev/null; then
    e2e_tests >"$logs/e2e.log" 2>&1 &
    e2e=$!
    last_run=(-LE e2e)
fi

step build-release nice -n 10 bash scripts/bench.sh --build-only

# The tree builds with both of Debian's compilers, tests included: clang refuses some code gcc takes.
build_clang() {
    CC=clang CXX=clang++ cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRA_TESTS=ON \
          -DCMAKE_C_FLAGS=-g0 -DCMAKE_CXX_FLAGS=-g0
    nice -n 10 cmake --build build/clang -j "$jobs"
}
step build-clang build_clang
step package nice -n 10 bash scripts/package.sh
# The kept Debian 12 roots the package tests start from: made once, later only found (scripts/testroot.sh).
step test-roots nice -n 10 bash -c 'bash scripts/testroot.sh run && bash scripts/testroot.sh base'

# The fuzzers run one core each for a fixed time: the ThreadSanitizer build and tests share the machine
# with them rather than wait. Each target's summary is printed when all are done.
bash scripts/fuzz.sh 30 >"$logs/fuzz.log" 2>&1 &
fuzz=$!
step tsan bash scripts/tsan.sh
grep -E "tests passed|tests failed" "$logs/tsan.log" | tail -n 1 || true
wait $fuzz || failed+=(fuzz)
cat "$logs/fuzz.log"

if [ -n "$e2e" ]; then
    if wait $e2e; then
        echo "e2e: ok, $(tail -n 1 "$logs/e2e.log" | cut -d' ' -f2-), beside the steps above"
    else
        echo "e2e: FAILED; the end of $logs/e2e.log:"
        tail -n 400 "$logs/e2e.log"
        failed+=(e2e)
    fi
fi

[ ${#failed[@]} -eq 0 ] || echo "test.sh: FAILED: ${failed[*]} (see above); CTest runs all the same"
status=0
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300 "${last_run[@]}" || status=$?
[ ${#failed[@]} -eq 0 ] || status=1
exit $status
