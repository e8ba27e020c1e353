// What the service manager is told, on the notice's own clock: the keep-alive at a third of the watchdog's
// interval, a changed status line at most every statusPeriodMs, and nothing without NOTIFY_SOCKET.
#include "app/servicenotice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(ServiceNotice, KeepsTheWatchdogAndThinsTheStatusOut)
{
    std::vector<std::string> sent;
    ServiceNotice notice([&](const AString& text) { sent.push_back(text); }, 3'000'000);
    int made = 0;
    AString status = "0 of 1 boards mining";
    auto line = [&] {
        ++made;
        return status;
    };
    notice.ready(status, 0);
    notice.tick(line, 999);
    EXPECT_EQ(sent, std::vector<std::string>{"READY=1\nSTATUS=0 of 1 boards mining"});
    status = "1 of 1 boards mining";
    for (int64_t ms = 1000; ms < ServiceNotice::statusPeriodMs; ms += 100)
        notice.tick(line, ms);
    EXPECT_EQ(made, 0); // no line is made before its period is over
    notice.tick(line, ServiceNotice::statusPeriodMs);
    notice.tick(line, 2 * ServiceNotice::statusPeriodMs); // unchanged: not sent again
    EXPECT_EQ(made, 2);
    // The keep-alive every 1000 ms from 1000 on, the changed line at 5000, after that tick's keep-alive.
    std::vector<std::string> expected = {"READY=1\nSTATUS=0 of 1 boards mining"};
    expected.insert(expected.end(), 5, "WATCHDOG=1");
    expected.insert(expected.end(), {"STATUS=1 of 1 boards mining", "WATCHDOG=1"});
    EXPECT_EQ(sent, expected);
    notice.stopping();
    EXPECT_EQ(sent.back(), "STOPPING=1");
}

TEST(ServiceNotice, SaysNothingWithoutAServiceManager)
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    const std::string saved = socket ? socket : "";
    unsetenv("NOTIFY_SOCKET");
    ServiceNotice notice;
    EXPECT_FALSE(notice.listening());
    if (socket)
        setenv("NOTIFY_SOCKET", saved.c_str(), 1);
}

// The status line tells what the pools credit: boards mining by their accepted shares (or, in their first
// minutes, by the work they hold), the rate those shares prove, and, without one, why.
TEST(ServiceNotice, TheStatusLineSaysWhatThePoolsCredit)
{
    constexpr int64_t now = 1'800'000'000;
    struct Board
    {
        int64_t since, found, accepted, rejected; // seconds before now; -1: none
        double proven5;
    };
    struct StatusCase
    {
        const char* what;
        std::vector<Board> boards;
        bool poolMining;
        const char* line;
    } statusCases[] = {
        {"healthy", {{3600, 5, 4, -1, 10000}, {3600, 20, 19, -1, 12000}}, true,
         "2 of 2 boards mining, TST at pool.example:3333, 22.00kh/s proven"},
        {"the pool rejects every share from the start", {{240, 10, -1, 9, 0}, {240, 30, -1, 29, 0}}, true,
         "2 of 2 boards mining, TST at pool.example:3333, none accepted for 4 min: pool rejects"},
        {"the pool rejects for 6 minutes after an hour", {{3600, 10, 360, 9, 0}, {3600, 30, 380, 29, 0}}, true,
         "0 of 2 boards mining, TST at pool.example:3333, none accepted for 6 min: pool rejects"},
        {"shares sent, no verdict", {{90, 10, -1, -1, 0}}, true,
         "1 of 1 boards mining, TST at pool.example:3333, none accepted for 90 s: no answer from the pool"},
        {"the work stopped finishing 5 minutes ago", {{3600, 311, 310, -1, 0}, {3600, 306, 305, -1, 0}}, true,
         "0 of 2 boards mining, TST at pool.example:3333: no result for 5 min"},
        {"a minute after the start, nothing found yet", {{60, -1, -1, -1, 0}, {59, -1, -1, -1, 0}}, true,
         "2 of 2 boards mining, TST at pool.example:3333: no result for 60 s"},
        {"back after a break: the old shares are not this mining's", {{30, 600, 600, -1, 0}}, true,
         "1 of 1 boards mining, TST at pool.example:3333: no result for 30 s"},
        {"no board holds work", {{-1, 900, 900, -1, 0}, {-1, -1, -1, -1, 0}}, false,
         "0 of 2 boards mining: no work from a pool"},
        {"a board idle since its share 4 minutes ago still counts", {{-1, 240, 240, -1, 0}, {600, 3, 2, -1, 5000}},
         true, "2 of 2 boards mining, TST at pool.example:3333, 5.00kh/s proven"},
    };
    for (const StatusCase& c : statusCases) {
        SCOPED_TRACE(c.what);
        RigFigures rig;
        const auto at = [&](int64_t ago) { return ago < 0 ? 0 : now - ago; };
        for (const Board& b : c.boards) {
            BoardFigures f;
            f.miningSince = at(b.since);
            f.lastFound = at(b.found);
            f.lastAccepted = at(b.accepted);
            f.lastRejected = at(b.rejected);
            f.proven5 = b.proven5;
            rig.boards.push_back(f);
        }
        PoolFigures pool;
        pool.coin = "TST";
        pool.url = "pool.example:3333";
        pool.mining = c.poolMining;
        rig.pools = {pool};
        EXPECT_EQ(std::string(serviceStatus(rig, now)), c.line);
    }
}

} // namespace
