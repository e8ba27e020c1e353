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

} // namespace
