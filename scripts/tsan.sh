#!/usr/bin/env bash
# ThreadSanitizer run of every test suite whose code starts threads or is called from several threads.
# Builds the whole tree and its tests with clang and ThreadSanitizer in build/tsan (or
# $VELTRA_TSAN_BUILD) with $VELTRA_JOBS jobs (default: all cores): the test command's clang build too,
# since clang refuses some code gcc takes. Any data race, lock-order or thread-leak report fails the run
# (tests/devices/virtual/tsan.supp names the system libraries whose reports are not ours). The test
# command runs it; by hand: VELTRA_JOBS=4 bash scripts/tsan.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELTRA_TSAN_BUILD:-build/tsan}
jobs=${VELTRA_JOBS:-$(nproc)}

# The threaded suites, by test program. To add a suite: put its name (the part before the dot of its
# tests' names) on the line of its program; a new program gets a line of its own.
declare -A threaded=(
    [vlib_tests]="AFile AThread ATcpServer Console ConsoleDeathTest EventLoop GuardedThread HTTPServer HttpRequest IPCServer
                  IpcSend LockedVector Logging Stopwatch WatchdogFileTest"
    [utils_tests]="SystemInfo"
    [config_tests]="ConfTest"
    [devices_tests]="DeviceManagerTest FirmwareDownload FirmwareStore ImageTransfer MockBusEnd MockBusTest ProgrammerCache
                     ProgrammerTest USBDeviceTest VT01DeviceTest VT01LinkTest"
    [pools_tests]="LiveStratum PoolManagerTest"
    [mining_tests]="LateVerdicts MinerTest MiningRoad ReprogramTest"
    [watching_tests]="History HistoryRoute"
    [maker_tests]="CloudManager Endpoints UpdateChecker"
    [api_tests]="BoardReports HttpApi HttpApiStart Reports"
    [instance_tests]="Instance"
    [cli_tests]="CliCacheTest CliClient"
    [app_tests]="App FileOpens"
)
# HostilePeers runs under the other sanitizers only. Its descriptor-limit tests give the client thread
# a descriptor table of its own (unshare of CLONE_FILES), and ThreadSanitizer, keeping one table per
# process, reads the same number on both sides as a race; its vanished-peer test waits at most 5 s for
# each of 20 replies of 8 MiB to begin, which ThreadSanitizer's pace does not meet.
suites=$(printf '%s ' "${threaded[@]}" | xargs -n1 | sort -u | paste -sd'|')
pattern="^($suites)\\."

# Line tables only (-g1): a report's stacks keep their files and lines, and the build is cheaper.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRA_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCMAKE_C_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$jobs"
# A suite named here that no test program holds (renamed, moved) would silently drop out.
listed=$(ctest --test-dir "$build" -N -R "$pattern" | sed -nE 's/^ *Test +#[0-9]+: ([A-Za-z0-9_]+)\..*/\1/p' |
         sort -u)
for suite in ${suites//|/ }; do
    grep -qx "$suite" <<<"$listed" || { echo "tsan.sh: no test of the suite $suite" >&2; exit 1; }
done
# umockdev, GLib and libudev behind the mocked bus are not instrumented: their reports are theirs.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=1 suppressions=$PWD/tests/devices/virtual/tsan.supp" \
    ctest --test-dir "$build" -R "$pattern" --output-on-failure -j "$jobs" --timeout 600
