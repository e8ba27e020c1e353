// The running program from outside: tests/app/blackbox.py starts it, talks HTTP and IPC to it like a
// user's tools would, and stops it. It runs in a network and IPC namespace of its own, so that neither
// a miner on this host nor another test holds the channel name or the API port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"

namespace {

TEST(BlackBox, RunningMinerAnswersHttpAndIpcAndStops)
{
    const std::string prefix = isolation();
    if (prefix.empty()) {
        // unshare (util-linux) and ip (iproute2) come with scripts/deps.sh; a kernel or container that
        // refuses network namespaces is the one reason the test command cannot mend, so CI skips for
        // that alone.
        const bool tools = commandOutput("[ -x /usr/bin/unshare ] && command -v ip >/dev/null && echo ok") == "ok\n";
        const char* ci = std::getenv("CI");
        if (!tools && ci != nullptr && std::string(ci) == "true")
            FAIL() << "unshare or ip missing: bash scripts/deps.sh --test";
        GTEST_SKIP() << (tools ? "the kernel refuses the program a network namespace (unshare -n)"
                               : "unshare or ip missing: bash scripts/deps.sh --test");
    }
    ScratchDir dir;
    const std::string out =
        commandOutput(prefix + " -- /bin/sh -c 'ip link set lo up && /usr/bin/python3 " +
                      VELTRA_SOURCE_DIR "/tests/app/blackbox.py " VELTRA_BINARY_DIR "/veltra-cli " +
                      dir.dir() + "; echo \"exit $?\"' 2>&1");
    EXPECT_EQ(out, "exit 0\n");
}

} // namespace
