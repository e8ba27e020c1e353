/*
 * Tests ATcpServer through Recording, which counts each newConnection before passing the
 * descriptor on to the base. Clients connect on loopback to the port the server reports. One test
 * runs a server through listen, a refused second listen, a busy port, stop and a fresh listen. The
 * other serves a listening socket numbered above 1023.
 */
#include "vlib/thread/atcpserver.h"

#include "tests/support/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

struct Recording : ATcpServer {
    std::atomic<int> connections{0};
    // Stops while the Recording part still exists, so the server thread never calls the override
    // on a half-destroyed object.
    ~Recording() override { stop(); }
    int fd() const { return socket_; }
    void newConnection(int fd) override
    {
        ++connections;
        ATcpServer::newConnection(fd);
    }
};

// Opens a loopback connection and closes it at once, returning true only if connect succeeded.
// Connect returns once the handshake is done, before the server's thread has counted the
// connection, so callers must wait for the count.
bool connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

TEST(ATcpServer, AcceptsAndClosesEveryConnection)
{
    // Taken before the server exists; the end of the test waits for the count to come back to it.
    int descriptors = openDescriptors();
    {
        Recording server;
        // Port 0 leaves the choice of port to the kernel, and localPort reads it back.
        ASSERT_TRUE(server.listen(htonl(INADDR_LOOPBACK), 0));
        EXPECT_FALSE(server.listen(htonl(INADDR_LOOPBACK), 0)); // a thread exists
        EXPECT_TRUE(waitFor([] { return threadsNamed("tcpserver") == 1; }));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(connectTo(server.localPort()));
        ASSERT_TRUE(waitFor([&] { return server.connections == 3; }));

        Recording busy;
        // The same port as a listening server is refused, and the reported port stays 0.
        EXPECT_FALSE(busy.listen(htonl(INADDR_LOOPBACK), server.localPort()));
        EXPECT_EQ(busy.localPort(), 0);

        // stop wakes the waiting thread at once rather than after its 10 s wait (the bound leaves a
        // loaded machine seconds to spare and still tells the two apart).
        auto start = std::chrono::steady_clock::now();
        server.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
        EXPECT_EQ(threadsNamed("tcpserver"), 0);
        ASSERT_TRUE(server.listen(htonl(INADDR_LOOPBACK), 0)); // may listen again
    }
    EXPECT_EQ(threadsNamed("tcpserver"), 0);
    EXPECT_TRUE(waitFor([&] { return openDescriptors() == descriptors; }));
}

TEST(ATcpServer, ServesADescriptorAbove1023)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2048) {
        // A soft limit of 1024 with a hard limit of 4096 becomes 2048. A hard limit of 1500 caps
        // it at 1500, below 2048, and the test is skipped.
        rlimit raised{std::min<rlim_t>(2048, limit.rlim_max), limit.rlim_max};
        if (raised.rlim_cur < 2048 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open 2048 descriptors";
    }
    // Fill the low numbers so the listening socket lands above 1023.
    std::vector<int> fillers;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (true) {
        // Each dup takes the lowest free number, so once one reaches 1100 every lower number is
        // taken and the server's socket gets 1101 or more.
        int fd = fcntl(null, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    Recording server;
    ASSERT_TRUE(server.listen(htonl(INADDR_LOOPBACK), 0));
    EXPECT_GT(server.fd(), 1023);
    ASSERT_TRUE(connectTo(server.localPort()));
    EXPECT_TRUE(waitFor([&] { return server.connections == 1; }));
    server.stop();
    for (int fd : fillers)
        close(fd);
    close(null);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
