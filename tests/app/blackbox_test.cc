// The running program from outside: tests/app/blackbox.py starts it, talks HTTP and IPC to it like a
// user's tools would, and stops it. It runs in a network and IPC namespace of its own, so that neither
// a miner on this host nor another test holds the channel name or the API port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"

namespace {

// The command prefix that gives a child its own network and IPC namespaces; empty when none works.
std::string isolation()
{
    for (const char* prefix : {"/usr/bin/unshare -n -i", "/usr/bin/unshare -r -n -i"})
        if (commandOutput(std::string(prefix) +
                          " -- /bin/sh -c 'ip link set lo up && echo ok' 2>/dev/null") == "ok\n")
            return prefix;
    return "";
}

TEST(BlackBox, RunningMinerAnswersHttpAndIpcAndStops)
{
    const std::string prefix = isolation();
    if (prefix.empty())
        GTEST_SKIP() << "no network namespace for the program (unshare)";
    ScratchDir dir;
    const std::string out =
        commandOutput(prefix + " -- /bin/sh -c 'ip link set lo up && /usr/bin/python3 " +
                      VELTRA_SOURCE_DIR "/tests/app/blackbox.py " VELTRA_BINARY_DIR "/veltra-cli " +
                      dir.dir() + "; echo \"exit $?\"' 2>&1");
    EXPECT_EQ(out, "exit 0\n");
}

} // namespace
