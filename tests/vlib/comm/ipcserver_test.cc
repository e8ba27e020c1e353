/*
 * Tests IPCServer from outside, through an independent Python client, raw sockets and ipcSend. The
 * cases cover the request size limit, the idle time-out, refusal of peers of other users, name
 * rules, shutdown under load, the connection cap, and not reading a new request until the previous
 * reply is out. Warnings are checked as counts before and after in the shared log history.
 */
#include "vlib/comm/ipcserver.h"

#include "ipctestserver.h"
#include "loghistory.h"
#include "rawclient.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/logging.h"

#include "tests/support/proc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <future>
#include <thread>

namespace {

// Runs the independent Python client and returns the JSON object it prints.
nlohmann::json pythonClient(const std::string& name, const std::string& request, const std::string& flags = "")
{
    // Name and request are put in single quotes on the shell command line, and flags are added as
    // they are.
    std::string command = "/usr/bin/python3 " VELTRA_SOURCE_DIR "/tests/vlib/comm/ipc_client.py '" + name + "' '" +
                          request + "' " + flags;
    // Parsing without exceptions gives a discarded value on bad output. The callers' is_object
    // check then fails instead of throwing.
    return nlohmann::json::parse(commandOutput(command), nullptr, false);
}

TEST(IPCServer, AnswersAnIndependentClient)
{
    logHistoryLimit = 60;
    const char* tooBig = "IPC: incoming message is too big. Disconnecting client";
    // The history is shared with earlier tests, so the test checks the increase rather than the
    // absolute count.
    size_t warnings = historyCount(tooBig);
    TestIpcServer s;
    ASSERT_TRUE(s.server->isRunning());
    struct Case {
        const char* request;
        const char* result;
        int length;
        const char* data;
        int calls;
    } cases[] = {
        {"4096", "reply", 8, "got 4096", 1},
        {"4097", "closed", -1, "", 0},
        {"empty", "reply", 0, "", 1},
        {"big:300000", "reply", 300000, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL", 1},
        {"throw", "closed", -1, "", 1},
    };
    for (const auto& c : cases) {
        s.calls = 0;
        nlohmann::json got = pythonClient(s.name, c.request);
        ASSERT_TRUE(got.is_object()) << c.request;
        EXPECT_EQ(got["result"], c.result) << c.request;
        EXPECT_EQ(got["length"], c.length) << c.request;
        EXPECT_EQ(got["data"], c.data) << c.request;
        EXPECT_EQ(s.calls, c.calls) << c.request;
    }
    EXPECT_EQ(historyCount(tooBig), warnings + 1);
}

TEST(IPCServer, ClosesAnIdleConnectionAfterTwoSeconds)
{
    TestIpcServer s;
    nlohmann::json got = pythonClient(s.name, "0", "--idle");
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["result"], "closed");
    // The window from 1.8 to 6 seconds is around the two-second idle time-out; nothing was sent,
    // so the handler never ran.
    EXPECT_GE(got["seconds"].get<double>(), 1.8);
    EXPECT_LT(got["seconds"].get<double>(), 6.0);
    EXPECT_EQ(s.calls, 0);
}

TEST(IPCServer, RefusesAPeerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as nobody";
    logHistoryLimit = 60;
    const char* refused = "IPC: refused a client of another user";
    size_t warnings = historyCount(refused);
    TestIpcServer s;
    nlohmann::json got = pythonClient(s.name, "{\"cmd\":\"stop\",\"params\":[]}", "--nobody");
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["result"], "closed");
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(historyCount(refused), warnings + 1);
    // The same request from this process's own user is served.
    EXPECT_EQ(pythonClient(s.name, "{\"cmd\":\"stop\",\"params\":[]}")["result"], "reply");
}

TEST(IPCServer, NameRulesAndATakenName)
{
    logHistoryLimit = 60;
    auto handler = [](std::shared_ptr<ICommRequest>) {};
    size_t nullNames = historyCount("IPC: invalid address (-1)");
    size_t longNames = historyCount("IPC: invalid address (-2)");
    IPCServer none(nullptr, 16, handler, 4096);
    EXPECT_FALSE(none.isRunning());
    EXPECT_EQ(historyCount("IPC: invalid address (-1)"), nullNames + 1);

    std::string base = uniqueChannelName();
    // longest is exactly 64 characters, the longest name the server takes, and one character more
    // is refused. This limit is lower than the 106 that ipcAddress allows.
    std::string longest = base + std::string(64 - base.size(), 'x');
    IPCServer tooLong((longest + "x").c_str(), 16, handler, 4096);
    EXPECT_FALSE(tooLong.isRunning());
    EXPECT_EQ(historyCount("IPC: invalid address (-2)"), longNames + 1);
    // An invalid name is rejected before any worker thread is started.
    EXPECT_EQ(threadsNamed("ipcw"), 0);

    IPCServer first(longest.c_str(), 16, handler, 4096);
    EXPECT_TRUE(first.isRunning());
    size_t lines = copyLogHistory(0).entries.size();
    IPCServer second(longest.c_str(), 16, handler, 4096);
    EXPECT_FALSE(second.isRunning());
    // Failing on a taken name adds no log line.
    EXPECT_EQ(copyLogHistory(0).entries.size(), lines);
    // The count settles at one, the first server's worker.
    EXPECT_TRUE(waitFor([] { return threadsNamed("ipcw") == 1; })); // the second thread has ended
}

// A handler that runs past the idle time-out (a loaded host, a slow command) still gets its reply out:
// the connection was not idle, the server was busy.
TEST(IPCServer, AHandlerSlowerThanTheIdleTimeOutStillReplies)
{
    const std::string name = uniqueChannelName();
    IPCServer server(
        name.c_str(), 16,
        [](std::shared_ptr<ICommRequest> r) {
            // Sleeps 2.5 seconds, past the two-second idle time-out, before replying.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            r->reply(AString("late"));
        },
        4096);
    ASSERT_TRUE(server.isRunning());
    int fd = connectChannel(name);
    ASSERT_TRUE(sendText(fd, "hello"));
    uint32_t length = 4;
    const std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + "late";
    EXPECT_EQ(receiveFor(fd, std::chrono::seconds(20), frame).data, frame);
    close(fd);
}

TEST(IPCServer, StopsAtOnceUnderLoad)
{
    auto s = std::make_unique<TestIpcServer>();
    // Copied so the clients never read through s after it has been reset.
    const std::string name = s->name;
    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            ByteArray reply;
            while (!stop && ipcSend(name.c_str(), std::string("hello"), reply))
                ++exchanges;
        });
    ASSERT_TRUE(waitFor([&] { return exchanges > 500; }, std::chrono::seconds(30)));
    // Destroying the server on another thread lets the test measure how long it takes while the
    // eight clients keep up the load.
    auto stopped = std::async(std::launch::async, [&] { s.reset(); });
    bool prompt = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stop = true;
    // Clearing joins the jthreads; their loops end because stop is set or because ipcSend fails
    // once the server is gone.
    clients.clear();
    stopped.wait();
    EXPECT_TRUE(prompt);
}

TEST(IPCServer, ServesTheNextClientOnceBelowTheConnectionCap)
{
    TestIpcServer s;
    auto start = std::chrono::steady_clock::now();
    std::vector<int> idle;
    for (size_t i = 0; i < IPCServer::maxConnections; ++i)
        idle.push_back(connectChannel(s.name));
    // With every slot taken by an idle connection, this one's request can be served only after
    // those time out.
    int late = connectChannel(s.name);
    ASSERT_TRUE(sendText(late, "hello"));
    uint32_t length = 5;
    const std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + "got 5";
    EXPECT_EQ(receiveFor(late, std::chrono::seconds(10), frame).data, frame);
    // Answered only once the idle connections had timed out and made room.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    for (int fd : idle)
        close(fd);
    close(late);
}

TEST(IPCServer, ReadsTheNextRequestOnlyOnceTheReplyIsOut)
{
    TestIpcServer s;
    int fd = connectChannel(s.name);
    const size_t big = 1 << 20;
    const std::string request = "big:" + std::to_string(big);
    // A client that sends and never reads: each request waits until the server has read the one before.
    int served = 0;
    for (int i = 1; i <= 16; ++i) {
        ASSERT_TRUE(sendText(fd, request));
        // The first request may take up to 10 seconds; each later one gets 500 ms, long enough to
        // show whether the server took it in.
        if (!waitFor([&] { return s.calls == i; }, std::chrono::milliseconds(i == 1 ? 10000 : 500)))
            break;
        served = i;
    }
    // A megabyte does not fit the socket: the server holds that one reply and reads nothing more.
    EXPECT_EQ(served, 1);
    // Once the client reads the reply, the next request is taken in.
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads until the whole frame has arrived: the 4-byte length plus the megabyte body.
    while (reply.size() < big + 4 && std::chrono::steady_clock::now() < deadline)
        reply += receiveFor(fd, std::chrono::milliseconds(50)).data;
    EXPECT_GE(reply.size(), big + 4);
    EXPECT_TRUE(waitFor([&] { return s.calls == 2; }));
    close(fd);
}

} // namespace
