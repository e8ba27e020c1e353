#include "vlib/comm/ipcchannel.h"

#include "ipctestserver.h"

#include "tests/support/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string text(const ByteArray& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(IpcAddress, IsTheWholeZeroPaddedPathField)
{
    sockaddr_un address;
    ASSERT_TRUE(ipcAddress("veltra-cli.ipc", address));
    EXPECT_EQ(ipcAddressLength, 110u);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(address.sun_path[0], '\0');
    EXPECT_EQ(std::string(address.sun_path + 1), "veltra-cli.ipc");
    for (size_t i = 15; i < sizeof(address.sun_path); ++i)
        ASSERT_EQ(address.sun_path[i], '\0') << i;
    EXPECT_TRUE(ipcAddress(std::string(106, 'n').c_str(), address));
    EXPECT_FALSE(ipcAddress(std::string(107, 'n').c_str(), address));
    EXPECT_FALSE(ipcAddress("", address));
    EXPECT_FALSE(ipcAddress(nullptr, address));
}

TEST(IpcSend, ExchangesOneFrame)
{
    TestIpcServer s;
    ASSERT_TRUE(s.server->isRunning());
    struct Case {
        std::string request;
        bool ok;
        std::string reply;
    } cases[] = {
        {"hello", true, "got 5"},
        {"empty", true, ""},
        {std::string(4096, 'q'), true, "got 4096"},
        {std::string(4097, 'q'), false, ""},
        {"throw", false, ""},
    };
    for (const auto& c : cases) {
        ByteArray reply = ByteArray("stale");
        EXPECT_EQ(ipcSend(s.name.c_str(), c.request, reply), c.ok) << c.request.substr(0, 10);
        EXPECT_EQ(text(reply), c.reply) << c.request.substr(0, 10);
    }
    ByteArray big;
    ASSERT_TRUE(ipcSend(s.name.c_str(), std::string("big:1048576"), big));
    ASSERT_EQ(big.size(), 1048576u);
    EXPECT_EQ(big[1048575], 'A' + 1048575 % 26);
}

TEST(IpcSend, GivesUpWithinTwoSecondsWhenNoFrameComes)
{
    TestIpcServer s;
    ByteArray reply;
    auto start = Clock::now();
    // The client must give up by itself; the deadline only keeps a hanging client from hanging the test.
    auto sent =
        std::async(std::launch::async, [&] { return ipcSend(s.name.c_str(), std::string("none"), reply); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    auto waited = Clock::now() - start;
    EXPECT_TRUE(reply.empty());
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST(IpcSend, FailsAtOnceWithoutAServerAndLeaksNothing)
{
    int descriptors = openDescriptors();
    ByteArray reply;
    EXPECT_FALSE(ipcSend(uniqueChannelName().c_str(), std::string("x"), reply));
    EXPECT_FALSE(ipcSend(nullptr, std::string("x"), reply));
    EXPECT_FALSE(ipcSend("", std::string("x"), reply));
    EXPECT_EQ(openDescriptors(), descriptors);
}

// A raw server that answers every connection with the given bytes and closes it.
class RawServer
{
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer))
    {
        sockaddr_un address;
        ipcAddress(name.c_str(), address);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), ipcAddressLength);
        listen(fd_, 4);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[64];
            (void)!read(c, buf, sizeof(buf));
            (void)!write(c, answer_.data(), answer_.size());
            close(c);
        });
    }
    ~RawServer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    const std::string name = uniqueChannelName();

private:
    std::string answer_;
    int fd_;
    std::thread thread_;
};

TEST(IpcSend, RefusesShortAndOversizedFrames)
{
    auto frame = [](uint32_t length, const std::string& bytes) {
        return std::string(reinterpret_cast<const char*>(&length), 4) + bytes;
    };
    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"short length", std::string("\x01\x00", 2)},
        {"short body", frame(10, "12345")},
        {"over 16 MiB", frame(ipcMaxReply + 1, "x")},
    };
    for (const auto& c : cases) {
        RawServer server(c.answer);
        ByteArray reply;
        EXPECT_FALSE(ipcSend(server.name.c_str(), std::string("req"), reply)) << c.what;
        EXPECT_TRUE(reply.empty()) << c.what;
    }
    RawServer exact(frame(10, "0123456789"));
    ByteArray reply;
    EXPECT_TRUE(ipcSend(exact.name.c_str(), std::string("req"), reply));
    EXPECT_EQ(text(reply), "0123456789");
}

// One byte from the pipe within five seconds, or 0.
char readReport(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 5000) == 1 && read(fd, &c, 1) != 1)
        c = 0;
    return c;
}

TEST(IpcSend, SendsNothingToAServerOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as nobody";
    const std::string name = uniqueChannelName();
    sockaddr_un address;
    ASSERT_TRUE(ipcAddress(name.c_str(), address));
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A server of the user nobody that took the name first. System calls only: the parent has threads.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), ipcAddressLength) != 0 || listen(fd, 4) != 0)
            _exit(3);
        (void)!write(report[1], "r", 1);
        int c = accept(fd, nullptr, nullptr);
        pollfd p{c, POLLIN, 0};
        char request[64];
        bool got = poll(&p, 1, 3000) == 1 && read(c, request, sizeof(request)) > 0;
        uint32_t length = 5;
        send(c, &length, 4, MSG_NOSIGNAL);
        send(c, "owned", 5, MSG_NOSIGNAL);
        (void)!write(report[1], got ? "y" : "n", 1);
        _exit(0);
    }
    close(report[1]);
    ASSERT_EQ(readReport(report[0]), 'r');
    ByteArray reply;
    EXPECT_FALSE(ipcSend(name.c_str(), std::string("{\"cmd\":\"stop\",\"params\":[]}"), reply));
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(readReport(report[0]), 'n'); // the request never reached it
    close(report[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

} // namespace
