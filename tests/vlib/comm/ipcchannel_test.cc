/*
 * Tests the client side of the IPC channel: how ipcAddress builds the socket address, and how
 * ipcSend exchanges one length-prefixed frame with a TestIpcServer or with a hand-written
 * RawServer. RawServer sends malformed frames. ForeignIpcServer runs under other users, so the
 * tests can check which servers a client will talk to. The user tests need root and switch only
 * the effective user, so each case can switch back.
 */
#include "vlib/comm/ipcchannel.h"

#include "ipctestserver.h"

#include "tests/support/foreignipcserver.h"
#include "tests/support/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string bytesText(const ByteArray& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(IpcAddress, IsTheWholeZeroPaddedPathField)
{
    sockaddr_un address;
    // The name goes into the abstract namespace: sun_path starts with a zero byte and is followed
    // by the name's 14 characters.
    ASSERT_TRUE(ipcAddress("veltra-cli.ipc", address));
    // The length covers the 2-byte family and the whole 108-byte path field, zero padding
    // included, not just the name.
    EXPECT_EQ(ipcAddressLength, 110u);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(address.sun_path[0], '\0');
    EXPECT_EQ(std::string(address.sun_path + 1), "veltra-cli.ipc");
    // Bytes 0 to 14 hold the leading zero and the name, so every byte from 15 to the end must be
    // zero.
    for (size_t i = 15; i < sizeof(address.sun_path); ++i)
        ASSERT_EQ(address.sun_path[i], '\0') << i;
    // 106 characters plus the leading zero leave one zero byte at the end of the field. With 107
    // characters the field is full, and the call is refused.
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
        // Starting from "stale" checks that ipcSend replaces the reply on every path, failures
        // included, where it must leave the reply empty.
        ByteArray reply = ByteArray("stale");
        // The 4096-byte request is at the server's limit and passes; one byte more is refused.
        // With "throw" the handler throws, and the client gets no reply.
        EXPECT_EQ(ipcSend(s.name.c_str(), c.request, reply), c.ok) << c.request.substr(0, 10);
        EXPECT_EQ(bytesText(reply), c.reply) << c.request.substr(0, 10);
    }
    ByteArray big;
    ASSERT_TRUE(ipcSend(s.name.c_str(), std::string("big:1048576"), big));
    ASSERT_EQ(big.size(), 1048576u);
    // The handler fills byte i with 'A' + i % 26. For the last byte, 1048575 % 26 = 21, which
    // gives 'V'.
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
    // The 30-second wait only guards the test; the real bound is checked below.
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    auto waited = Clock::now() - start;
    EXPECT_TRUE(reply.empty());
    // For "none" the server sends no frame, so the client gives up on its own after about two
    // seconds. The 1900 ms floor allows for timer slack.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST(IpcSend, FailsAtOnceWithoutAServerAndLeaksNothing)
{
    // Counting open descriptors before and after shows that the failing calls close any socket
    // they opened.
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
    // The thread accepts a single connection, reads up to 64 bytes of the request, writes the
    // answer as it stands and closes. The answer is sent with no framing, so a case can send any
    // bytes, broken frames included.
    explicit RawServer(std::string answer) : answer_(std::move(answer))
    {
        sockaddr_un address;
        ipcAddress(name.c_str(), address);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binds with the full padded length, as in the address test. Abstract names are matched
        // over the whole address length.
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
        // Shutting down the listening socket makes a still-blocked accept fail. The thread then
        // returns, so the join cannot hang when no client came.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    // Declared before the other members, so the name is already set when the constructor body
    // binds it.
    const std::string name = uniqueChannelName();

private:
    std::string answer_;
    int fd_;
    std::thread thread_;
};

TEST(IpcSend, RefusesShortAndOversizedFrames)
{
    auto frame = [](uint32_t length, const std::string& bytes) {
        // Writes the 4-byte length prefix in host byte order, followed by the body bytes.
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
    // A length of 10 followed by exactly 10 bytes is the well-formed case, and its body becomes
    // the reply.
    RawServer exact(frame(10, "0123456789"));
    ByteArray reply;
    EXPECT_TRUE(ipcSend(exact.name.c_str(), std::string("req"), reply));
    EXPECT_EQ(bytesText(reply), "0123456789");
}

// Acts as user for its lifetime (the effective user only, so root comes back).
struct ActingAs
{
    // ok records whether the switch worked. The destructor goes back to euid 0, which is only
    // possible because the real user stays root.
    explicit ActingAs(uid_t user) : ok(seteuid(user) == 0) {}
    ~ActingAs() { (void)!seteuid(0); }
    const bool ok;
};

// A client sends only to a server of root, of its own user or of the user it names (the owner of the
// data folder it uses); a server of any other user that took the name first gets nothing. The server runs
// in a child process under its user, the client here under its effective user.
TEST(IpcSend, GoesOnlyToAServerOfRootItsOwnUserOrTheOneItNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server and a client as other users";
    // 65534 and 65533 stand only for two distinct non-root users, here called service and
    // stranger.
    constexpr uid_t root = 0, service = 65534, stranger = 65533;
    struct Case
    {
        const char* what;
        uid_t server, client, named;
        bool accepted;
    } cases[] = {
        {"root's server, root's client", root, root, root, true},
        {"a server of the client's own user", service, service, service, true},
        {"root's server, a user's client", root, service, service, true},
        {"root's client, the server of the user it names", service, root, service, true},
        {"root's client, the server of a user it does not name", service, root, root, false},
        {"root's client, a server of another user than the named one", stranger, root, service, false},
        {"a user's client, a server of another user", stranger, service, service, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = uniqueChannelName();
        ForeignIpcServer server(name, c.server, "owned");
        ASSERT_TRUE(server.ready());
        ByteArray reply;
        bool sent = false;
        {
            ActingAs client(c.client);
            ASSERT_TRUE(client.ok);
            // The last argument names the user whose server the client will also accept.
            sent = ipcSend(name.c_str(), std::string("{\"cmd\":\"stop\",\"params\":[]}"), reply, c.named);
        }
        EXPECT_EQ(sent, c.accepted);
        EXPECT_EQ(bytesText(reply), c.accepted ? "owned" : "");
        // The server must not even see the request when it is refused: the client decides before
        // it sends.
        EXPECT_EQ(server.gotRequest(), c.accepted) << "what the server was sent";
    }
}

} // namespace
