#!/usr/bin/env bash
# ThreadSanitizer build of the tests whose objects are shared across threads: the VT01 device and the
# device manager, the HTTP, IPC and TCP servers, threads and the event loop, the pool connections, the
# miner core and the application's API and instance glue. Builds in build/tsan (or $VELTRA_TSAN_BUILD)
# with $VELTRA_JOBS jobs (default: all cores); any data race, lock-order or thread-leak report fails
# the run (tests/devices/virtual/tsan.supp names the system libraries whose reports are not ours).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELTRA_TSAN_BUILD:-build/tsan}
jobs=${VELTRA_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRA_TESTS=ON \
    -DCMAKE_C_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$jobs" --target vlib_tests devices_tests pools_tests mining_tests app_tests
suites=(EventLoop AThread ATcpServer HTTPServer HttpRequest IPCServer IpcSend HostilePeers LockedVector
        WebTest DownloadTest VT01DeviceTest DeviceManagerTest MockBusTest USBDeviceTest LiveStratum
        MiningLines LoginLines PoolManagerTest MinerTest MiningRoad HttpApi Instance ApiSupervision
        MainLoopTest)
pattern="^($(IFS='|'; echo "${suites[*]}"))\\."
# The descriptor-limit test gives its client thread a descriptor table of its own (unshare of
# CLONE_FILES); ThreadSanitizer keeps one table per process, so the same number on both sides reads
# as a race. It runs under the other sanitizers.
exclude="^HostilePeers\.AtTheDescriptorLimit"
# umockdev, GLib and libudev behind the mocked bus are not instrumented: their reports are theirs.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=1 suppressions=$PWD/tests/devices/virtual/tsan.supp" \
    ctest --test-dir "$build" -R "$pattern" -E "$exclude" --output-on-failure -j "$jobs" --timeout 600
