// The three servers against peers that exhaust the process's descriptors or vanish mid-reply. Each
// case runs in a child process of its own (a death test), since it lowers the descriptor limit or
// restores the default SIGPIPE disposition.
#include "vlib/comm/httpserver.h"
#include "vlib/comm/ipcchannel.h"
#include "vlib/comm/ipcserver.h"
#include "vlib/logging.h"
#include "vlib/thread/acceptpause.h"
#include "vlib/thread/atcpserver.h"

#include "ipctestserver.h"
#include "loghistory.h"
#include "rawclient.h"
#include "testhttpserver.h"
#include "tests/support/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Ends the child: 0 when every check held, else 1 after saying which failed.
[[noreturn]] void finish(const std::string& failure)
{
    if (!failure.empty())
        std::fprintf(stderr, "FAILED: %s\n", failure.c_str());
    std::fflush(stderr);
    _exit(failure.empty() ? 0 : 1);
}

struct CountingTcpServer : ATcpServer {
    std::atomic<int> connections{0};
    ~CountingTcpServer() override { stop(); }
    void newConnection(int fd) override
    {
        ++connections;
        ATcpServer::newConnection(fd);
    }
};

// Takes every free descriptor of the servers' threads and gives them back on request. The servers'
// threads and this holder share one descriptor table; the test thread unshares it after they all
// exist, so that it keeps descriptors of its own: the sanitizer needs one to check a vtable.
class ServersOutOfDescriptors
{
public:
    ServersOutOfDescriptors()
        : holder_([this] {
              waitFor([this] { return command_ == 1; }, 60s);
              int fd;
              while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
                  fds_.push_back(fd);
              state_ = 1;
              waitFor([this] { return command_ == 2; }, 60s);
              for (int held : fds_)
                  close(held);
              state_ = 2;
          })
    {
        if (unshare(CLONE_FILES) != 0)
            finish("cannot give the test thread a descriptor table of its own");
    }
    ~ServersOutOfDescriptors() { release(); }
    void fill()
    {
        command_ = 1;
        if (!waitFor([this] { return state_ == 1; }))
            finish("the holder did not fill the table");
    }
    void release()
    {
        command_ = 2;
        waitFor([this] { return state_ == 2; });
    }

private:
    std::atomic<int> command_{0};
    std::atomic<int> state_{0};
    std::vector<int> fds_;
    std::jthread holder_;
};

struct Servers {
    TestHttpServer http{[](std::shared_ptr<ICommRequest> r) { r->reply(AString("ok")); }};
    TestIpcServer ipc;
    CountingTcpServer tcp;
};

// One connection to each server, made once the servers' table is full.
struct PendingClients {
    int http, ipc, tcp;
    explicit PendingClients(Servers& s)
        : http(connectLoopback(s.http.server->port())), ipc(connectChannel(s.ipc.name)),
          tcp(connectLoopback(static_cast<uint16_t>(s.tcp.localPort())))
    {
        if (http < 0 || ipc < 0 || tcp < 0)
            finish("could not connect");
    }
    ~PendingClients()
    {
        for (int fd : {http, ipc, tcp})
            close(fd);
    }
};

const char* const pausedLines[] = {"[API] Cannot accept connections", "IPC: Cannot accept connections",
                                   "tcpserver: Cannot accept connections"};

bool everyServerReported()
{
    for (const char* line : pausedLines)
        if (historyCount(line) == 0)
            return false;
    return true;
}

// Starts the three servers, runs their threads out of descriptors and connects a client to each.
struct AtTheLimit {
    std::unique_ptr<Servers> servers;
    std::unique_ptr<ThreadCpu> cpu;
    std::unique_ptr<ServersOutOfDescriptors> table;
    std::unique_ptr<PendingClients> pending;

    AtTheLimit()
    {
        logHistoryLimit = 200;
        // What the servers' threads do at the limit is done once while descriptors are free (the
        // warning formatted, the threads started and ended): the sanitizer checks a vtable it has
        // not seen yet through a pipe, which those threads cannot open later.
        AcceptPause().failed("warm-up: ", EMFILE);
        {
            Servers warm;
            warm.tcp.listen(htonl(INADDR_LOOPBACK), 0);
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        rlimit low{static_cast<rlim_t>(openDescriptors() + 64), limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            finish("cannot lower the descriptor limit");
        servers = std::make_unique<Servers>();
        if (!servers->ipc.server->isRunning() || !servers->tcp.listen(htonl(INADDR_LOOPBACK), 0))
            finish("servers did not start");
        cpu = std::make_unique<ThreadCpu>(std::vector<std::string>{"httpw", "ipcw", "tcpserver"});
        table = std::make_unique<ServersOutOfDescriptors>();
        table->fill();
        pending = std::make_unique<PendingClients>(*servers);
    }
};

void pauseThenRecover()
{
    AtTheLimit limit;
    // Paused, not spinning on the still readable listening sockets, and one line each.
    long before = limit.cpu->ms();
    if (waitFor([&] { return limit.cpu->ms() - before >= 150; }, 600ms))
        finish("the servers spin at the descriptor limit");
    if (!waitFor(everyServerReported))
        finish("not every server reported the failed accept");
    for (const char* line : pausedLines)
        if (historyCount(line) != 1)
            finish(std::string("more than one line for one run of failures: ") + line);

    // With descriptors back, the waiting connections are served.
    limit.table->release();
    if (!sendText(limit.pending->http, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") ||
        !receiveFor(limit.pending->http, 5s).data.ends_with("ok"))
        finish("the HTTP server did not recover");
    uint32_t length = 5;
    const std::string frame = std::string(reinterpret_cast<const char*>(&length), 4) + "got 5";
    if (!sendText(limit.pending->ipc, "hello") || receiveFor(limit.pending->ipc, 5s, frame).data != frame)
        finish("the IPC server did not recover");
    if (!waitFor([&] { return limit.servers->tcp.connections == 1; }))
        finish("the TCP server did not recover");
    finish("");
}

TEST(HostilePeers, AtTheDescriptorLimitServersPauseAndRecover)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pauseThenRecover(), ::testing::ExitedWithCode(0), "");
}

void stopAtTheLimit()
{
    AtTheLimit limit;
    waitFor(everyServerReported, 1s); // every server has met the limit (when it reports it)
    auto stopped = std::async(std::launch::async, [&] { limit.servers.reset(); });
    if (stopped.wait_for(2s) != std::future_status::ready)
        finish("a server did not stop at the descriptor limit");
    finish("");
}

TEST(HostilePeers, AtTheDescriptorLimitServersStopAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopAtTheLimit(), ::testing::ExitedWithCode(0), "");
}

// Clients that send a request and leave before the reply has been written.
void vanishingClients()
{
    std::signal(SIGPIPE, SIG_DFL);
    const size_t big = 8u << 20;
    TestHttpServer http([&](std::shared_ptr<ICommRequest> r) { r->reply(AString(std::string(big, 'x'))); });
    TestIpcServer ipc;
    const std::string bigIpc = "big:" + std::to_string(big);
    for (int i = 0; i < 20; ++i) {
        int h = connectLoopback(http.server->port());
        int c = connectChannel(ipc.name);
        sendText(h, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        sendText(c, bigIpc);
        // Wait for the first bytes of each reply, so that the servers are writing, then vanish. The
        // bound only ends a test whose server never answers: a loaded machine's sanitizer build can
        // take seconds to start an 8 MiB reply.
        for (int fd : {h, c}) {
            pollfd p{fd, POLLIN, 0};
            char some[4096];
            if (poll(&p, 1, 30000) != 1 || recv(fd, some, sizeof(some), 0) <= 0)
                finish("no reply began");
        }
        shutdown(h, SHUT_WR);
        shutdown(c, SHUT_WR);
        close(h);
        close(c);
    }
    // Still alive, and still serving.
    ByteArray reply;
    if (!ipcSend(ipc.name.c_str(), std::string("hello"), reply))
        finish("the IPC server no longer answers");
    int h = connectLoopback(http.server->port());
    sendText(h, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool answered = receiveFor(h, 5s).data.rfind("HTTP/1.1 200", 0) == 0;
    close(h);
    if (!answered)
        finish("the HTTP server no longer answers");
    finish("");
}

TEST(HostilePeers, AVanishedPeerNeverRaisesSigpipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(vanishingClients(), ::testing::ExitedWithCode(0), "");
}

} // namespace
