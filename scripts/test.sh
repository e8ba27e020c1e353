#!/usr/bin/env bash
# The test command. In order:
# - the kept Debian 12 roots of the package's build and tests (scripts/testroot.sh), made once, later
#   only found, the three at once, beside the steps below;
# - the Debian package (scripts/package.sh, in build/package), beside the steps below as soon as its
#   build root is there;
# - the test configuration (AddressSanitizer and UndefinedBehaviorSanitizer), whose tests include the
#   layering check on the compiler's include graph and the npm interop test; its end-to-end tests
#   (CTest's label e2e) start at once, beside each other and the steps below, where the host gives
#   each test namespaces and a /tmp of its own;
# - CTest's tests of the package (label package: lint, install, piuparts, the booted service, the
#   fleet's rigs in two parts) start as soon as it, the roots and the test build are there, beside the
#   steps below, where the host gives each test namespaces of its own (the end-to-end tests' check):
#   the fleet's rigs wait on the miners' own timers for minutes, so they start before the other builds;
# - the Release configuration with the tests and benchmarks (gcc -O3 sees warnings the debug build does
#   not), built only, as scripts/bench.sh builds it: the benchmarks are built there alone;
# - the tree and its tests built with clang and ThreadSanitizer, which then runs over every threaded
#   suite (scripts/tsan.sh), beside each fuzz target's own clang build and 30 s run (scripts/fuzz.sh);
# - every other test of the test configuration with CTest, whose summary it prints;
# - the results of the tests that ran beside, and the whole time.
# Each step prints one line with its time; its full output is in build/logs/STEP.log, whose end it
# prints on failure. The Release build, the ThreadSanitizer step, the fuzzers and the last CTest run
# keep the processor busy: they run at a lower priority (nice 10), so the tests beside them, which wait
# on timers (the end-to-end tests, the package's and the fleet's with their Prometheus, Ansible and
# booted rigs), have it when they need it. In CI (CI=true) a test that cannot find what scripts/deps.sh
# installs fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
jobs=$(nproc)
logs=build/logs
mkdir -p "$logs"
failed=()
begin=$SECONDS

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

# beside NAME COMMAND...: starts the command in the background, its output in $logs/NAME.log and its
# time in $logs/NAME.time; done NAME waits for it and says how it went. Until it ends it holds the lock
# $logs/NAME.lock (taken before it starts, so a waiter cannot come first), and its exit status is then
# in $logs/NAME.status: the way another background step waits for it (after NAME).
declare -A besides=()
beside() {
    local name=$1
    shift
    rm -f "$logs/$name.status" "$logs/$name.time"
    exec {lock}>"$logs/$name.lock"
    flock "$lock"
    (
        start=$SECONDS status=0
        "$@" >"$logs/$name.log" 2>&1 {lock}>&- || status=$?
        echo "$((SECONDS - start))" >"$logs/$name.time"
        echo "$status" >"$logs/$name.status"
        exit $status
    ) &
    besides[$name]=$!
    exec {lock}>&-
}
# after NAME COMMAND...: waits for the background step NAME to end, then runs the command if it passed.
after() {
    local name=$1
    shift
    flock "$logs/$name.lock" true
    if [ "$(cat "$logs/$name.status" 2>/dev/null)" != 0 ]; then
        echo "not run: $name failed"
        return 1
    fi
    "$@"
}
done_beside() {
    local name=$1 lines=${2:-80}
    if wait "${besides[$name]}"; then
        echo "$name: ok, $(cat "$logs/$name.time") s, beside the steps"
    else
        echo "$name: FAILED after $(cat "$logs/$name.time" 2>/dev/null) s; the end of $logs/$name.log:"
        tail -n "$lines" "$logs/$name.log"
        failed+=("$name")
    fi
}

# The roots download and unpack Debian's packages, mostly waiting on the network and the disk: the three
# at once. The package waits for its build root only, and then builds beside the test build, above it
# (nice -5, where the command runs as root): the package's tests, the longest wait of the command, start
# when it is done.
beside test-roots bash -c \
    'bash scripts/testroot.sh build & build=$!; bash scripts/testroot.sh run & run=$!
     bash scripts/testroot.sh base & base=$!; wait $build && wait $run && wait $base'
beside package nice -n -5 bash scripts/package.sh

build_tests() {
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
          -DVELTRA_TESTS=ON -DVELTRA_SANITIZE=ON
    cmake --build build/test -j "$jobs"
}
step build-test build_tests
[ ${#failed[@]} -eq 0 ] || exit 1

# The end-to-end tests run the program against virtual boards, pools, a browser and Prometheus, and the
# package's tests boot Debian roots: they wait on those far more than they compute, for minutes each.
# Where the host gives each test namespaces and a /tmp of its own (tests/e2e/isolated.sh), they start as
# soon as what they test is built, beside each other (one core each) and the steps below; CTest's run at
# the end leaves them out. Elsewhere they run in that run, one at a time, as before.
isolated=""
last_run=()
if sh tests/e2e/isolated.sh --check; then
    isolated=yes
    last_run=(-LE "^(e2e|package)$")
    beside e2e ctest --test-dir build/test -L "^e2e$" --output-on-failure -j "$jobs"
fi

if [ -n "$isolated" ]; then
    beside package-tests after test-roots after package \
        ctest --test-dir build/test -L "^package$" --output-on-failure -j "$jobs"
fi

step build-release nice -n 10 bash scripts/bench.sh --build-only

# The tree builds with both of Debian's compilers, tests included: the ThreadSanitizer build is clang's.
# The fuzzers run one core each for a fixed time: the ThreadSanitizer build and tests share the machine
# with them rather than wait. Each target's summary is printed when all are done.
beside fuzz nice -n 10 bash scripts/fuzz.sh 30
step tsan nice -n 10 bash scripts/tsan.sh
grep -E "tests passed|tests failed" "$logs/tsan.log" | tail -n 1 || true
done_beside fuzz 0
cat "$logs/fuzz.log"
done_beside test-roots
done_beside package

[ ${#failed[@]} -eq 0 ] || echo "test.sh: FAILED: ${failed[*]} (see above); CTest runs all the same"
status=0
start=$SECONDS
nice -n 10 ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300 "${last_run[@]}" || status=$?
echo "ctest: $((SECONDS - start)) s"
if [ -n "$isolated" ]; then
    done_beside e2e 400
    done_beside package-tests 400
fi
[ ${#failed[@]} -eq 0 ] || status=1
echo "test.sh: $((SECONDS - begin)) s in all${failed[*]:+; FAILED: ${failed[*]}}"
exit $status
