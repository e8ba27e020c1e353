/*
 * Tests HTTPServer end to end. The cases cover the handler's status and headers, exceptions turned
 * into error pages, which methods reach the handler, refusals during construction, header and body
 * limits, several workers, a full stop, and TCP_NODELAY on accepted sockets. They also cover the
 * connection cap with its idle and request deadlines, ambiguous message framing, back-pressure
 * from a client that never reads, and stopping under load. Whole requests go through the libcurl
 * helpers, and raw sockets are used wherever a test must control the bytes or their timing.
 * SmallServer and ThreadHold serve the cap cases: the first gives one worker with small limits,
 * and the second stalls that worker so that connections pile up in the backlog.
 */
#include "vlib/comm/httpserver.h"

#include "httpclient.h"
#include "loghistory.h"
#include "rawclient.h"
#include "testhttpserver.h"
#include "vlib/comm/httprequest.h"
#include "vlib/logging.h"

#include "tests/support/proc.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page for any failure that carries no HTTP status: an HttpRequestException with code 0, a
// std::exception or any other thrown value.
const char* const page500 = "<html><body><hr/><center><h1>500 Internal server error.</center><hr/></h1></body></html>";

TEST(HTTPServer, RepliesWithTheHandlersStatusAndAnEmptyReason)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) {
        if (r->path() == "/created") {
            r->setStatus(201);
            r->setHeader("X-Thing", "yes");
        }
        r->reply(AString("ok"));
    });
    HttpReply plain = httpCall({"GET", s.url("/")});
    // The reason phrase is empty, so the status line is the code followed by a lone blank.
    EXPECT_EQ(plain.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(plain.body, "ok");
    HttpReply created = httpCall({"GET", s.url("/created")});
    EXPECT_EQ(created.status, 201);
    EXPECT_NE(created.headers.find("X-Thing: yes\r\n"), std::string::npos);
}

TEST(HTTPServer, FailuresBecomeErrorReplies)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) {
        // Text replied before the throw is discarded: the error page replaces the whole body, as
        // the "partial" check below confirms.
        r->reply(AString("partial"));
        AString p = r->path();
        if (p == "/404")
            throw HttpRequestException("Could not find content for uri.", 404);
        if (p == "/code0")
            throw HttpRequestException("no code");
        if (p == "/runtime")
            throw std::runtime_error("boom");
        if (p == "/other")
            throw 42;
        if (p == "/inject")
            throw HttpRequestException("bad\r\nX-Injected: 1\r\n\r\nbody", 400);
    });
    // In the "/inject" case each CR and each LF of the message becomes a blank in the page, so
    // "bad\r\nX-Injected" reads "bad  X-Injected".
    struct Case {
        const char* path;
        long status;
        std::string page;
    } cases[] = {
        {"/404", 404, "<html><body><hr/><center><h1>404. Could not find content for uri.</center><hr/></h1></body></html>"},
        {"/code0", 500, page500},
        {"/runtime", 500, page500},
        {"/other", 500, page500},
        {"/inject", 400, "400. bad  X-Injected: 1    body</center>"},
    };
    for (const auto& c : cases) {
        HttpReply reply = httpCall({"GET", s.url(c.path)});
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_NE(reply.body.find(c.page), std::string::npos) << c.path << ": " << reply.body;
        EXPECT_EQ(reply.body.find("partial"), std::string::npos) << c.path;
        // The reason text stays on the status line: nothing from it becomes a header.
        EXPECT_EQ(reply.headers.find("\nX-Injected"), std::string::npos) << c.path;
        // The status line carries the code followed at once by the error page, which begins
        // "<html>".
        EXPECT_EQ(reply.statusLine.rfind("HTTP/1.1 " + std::to_string(c.status) + " <html>", 0), 0u) << c.path;
    }
}

TEST(HTTPServer, EveryMethodReachesTheHandler)
{
    std::mutex mutex;
    std::vector<std::string> seen;
    TestHttpServer s([&](std::shared_ptr<ICommRequest> r) {
        std::string type;
        try {
            // type() throws "Unknown request type." for DELETE, OPTIONS and PATCH, yet those
            // requests still reach the handler.
            type = std::to_string(r->type());
        } catch (const HttpRequestException& e) {
            type = e.what();
        }
        std::lock_guard lock(mutex);
        seen.push_back(type);
    });
    struct Case {
        const char* method;
        const char* type;
    } cases[] = {{"GET", "2"},
                 {"POST", "4"},
                 {"PUT", "3"},
                 {"HEAD", "1"},
                 {"DELETE", "Unknown request type."},
                 {"OPTIONS", "Unknown request type."},
                 {"PATCH", "Unknown request type."}};
    for (const auto& c : cases) {
        HttpReply reply = httpCall({c.method, s.url("/")});
        // The handler writes no reply, yet every method tried is answered with 200.
        EXPECT_EQ(reply.status, 200) << c.method;
        std::lock_guard lock(mutex);
        // Read once httpCall has returned, by which point the handler has run for this method.
        ASSERT_FALSE(seen.empty()) << c.method;
        EXPECT_EQ(seen.back(), c.type) << c.method;
        seen.clear();
    }
}

TEST(HTTPServer, RefusesAMethodListOutsideTheKnownMethods)
{
    // The known types run from 1 to 4, as the previous test shows, so 0 and 5 fall just outside
    // them. Either one must make the constructor throw "Method not allowed." with code 0 and start
    // no httpw thread.
    for (int bad : {0, 5}) {
        std::vector<ICommRequest::Type> methods{ICommRequest::Get, static_cast<ICommRequest::Type>(bad)};
        try {
            HTTPServer server("[API] ", "127.0.0.1", 0, 1, [](std::shared_ptr<ICommRequest>) {}, methods, 4096, 16384);
            ADD_FAILURE() << bad;
        } catch (const HttpRequestException& e) {
            EXPECT_STREQ(e.what(), "Method not allowed.");
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(threadsNamed("httpw"), 0);
    }
}

TEST(HTTPServer, BusyPortThrowsAndLeavesNothingBehind)
{
    // A listening socket on an ephemeral loopback port keeps that port busy for the server's bind.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);

    logHistoryLimit = 60;
    // Baseline for the check that the failed constructor closes every descriptor it opened.
    int descriptors = openDescriptors();
    try {
        HTTPServer server("[API] ", "127.0.0.1", port, 3, [](std::shared_ptr<ICommRequest>) {},
                          {ICommRequest::Get}, 4096, 16384);
        ADD_FAILURE() << "bound a busy port";
    } catch (const HttpServerException& e) {
        EXPECT_STREQ(e.what(), "Failed to bind server socket.");
    }
    EXPECT_EQ(threadsNamed("httpw"), 0);
    EXPECT_EQ(openDescriptors(), descriptors);
    // Besides throwing, the server logs the failure with its prefix, the address and the port.
    EXPECT_TRUE(historyCount("[API] Failed to bind on server socket 127.0.0.1:" + std::to_string(port)) > 0);
    close(holder);
}

TEST(HTTPServer, EnforcesHeaderAndBodyLimits)
{
    std::atomic<int> calls{0};
    std::atomic<size_t> lastBody{0};
    TestHttpServer s([&](std::shared_ptr<ICommRequest> r) {
        ++calls;
        lastBody = r->body()->size();
    });
    // Exactly 16384 bytes is served, while 16385 is refused below, which places the body limit at
    // 16384.
    HttpReply full = httpCall({"POST", s.url("/"), std::string(16384, 'b')});
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(lastBody, 16384u);
    EXPECT_EQ(calls, 1);

    struct Case {
        const char* what;
        HttpCall call;
    } cases[] = {
        {"body over the limit", {"POST", s.url("/"), std::string(16385, 'b')}},
        {"chunked body over the limit",
         {"POST", s.url("/"), std::string(20000, 'c'), {"Transfer-Encoding: chunked"}}},
        {"header over the limit", {"GET", s.url("/"), "", {"X-Big: " + std::string(5000, 'h')}}},
    };
    for (const auto& c : cases) {
        HttpReply reply = httpCall(c.call);
        // Each oversized request, whether plainly sized, chunked or carrying a 5000-byte header,
        // gets a 4xx status and never reaches the handler, since the call count stays at 1.
        EXPECT_GE(reply.status, 400) << c.what;
        EXPECT_LT(reply.status, 500) << c.what;
    }
    EXPECT_EQ(calls, 1);
}

TEST(HTTPServer, ServesManyConcurrentClients)
{
    std::atomic<int> calls{0};
    TestHttpServer s(
        [&](std::shared_ptr<ICommRequest> r) {
            ++calls;
            // Each reply echoes its own query's n, so a reply handed to the wrong call would not
            // match its index.
            r->reply(r->query()["n"]);
        },
        3);
    // With 3 as its second argument the server runs three threads named httpw.
    EXPECT_EQ(threadsNamed("httpw"), 3);
    std::vector<HttpCall> batch;
    for (int i = 0; i < 64; ++i)
        batch.push_back({"GET", s.url("/echo?n=" + std::to_string(i))});
    std::vector<HttpReply> replies = httpCallAll(batch);
    for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(replies[i].ok) << i;
        EXPECT_EQ(replies[i].status, 200) << i;
        EXPECT_EQ(replies[i].body, std::to_string(i));
    }
    EXPECT_EQ(calls, 64);
}

TEST(HTTPServer, StopsEveryWorkerAndClosesItsSockets)
{
    int descriptors = openDescriptors();
    {
        // With no workers the server reports port 0 and starts no thread.
        TestHttpServer none([](std::shared_ptr<ICommRequest>) {}, 0);
        EXPECT_EQ(none.server->port(), 0);
        EXPECT_EQ(threadsNamed("httpw"), 0);
    }
    {
        TestHttpServer s([](std::shared_ptr<ICommRequest> r) { r->reply(AString("x")); }, 2);
        EXPECT_EQ(httpCall({"GET", s.url("/")}).body, "x");
    }
    EXPECT_EQ(threadsNamed("httpw"), 0);
    // After both servers are destroyed, no worker thread is left and the descriptor count is back
    // at its baseline.
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The server's end of the client's connection among this process's descriptors, or -1.
int serverEndOf(int client)
{
    // Client and server live in this process, so the server's accepted end is the socket whose
    // peer port equals the client's own local port. The client itself and the directory's own
    // descriptor are skipped, and descriptors that are not connected sockets fail getpeername.
    sockaddr_in own{}, peer{};
    socklen_t size = sizeof own;
    getsockname(client, reinterpret_cast<sockaddr*>(&own), &size);
    DIR* fds = opendir("/proc/self/fd");
    int found = -1;
    while (dirent* e = fds ? readdir(fds) : nullptr) {
        const int fd = atoi(e->d_name);
        size = sizeof peer;
        if (fd != client && fd != dirfd(fds) && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == own.sin_port)
            found = fd;
    }
    if (fds)
        closedir(fds);
    return found;
}

// A reply goes out in several writes (its head, then its body in pieces): with Nagle's rule on, each
// write after the first waited for the client's delayed acknowledgement, 40 ms on Linux.
TEST(HTTPServer, SendsEachWriteAtOnce)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) { r->reply(AString(std::string(100000, 'x') + "end")); });
    const int client = connectLoopback(s.server->port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendText(client, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The whole 100003-byte reply is read through "end" before the option is read back from the
    // server's end.
    EXPECT_GT(receiveFor(client, 5s, "end").data.size(), 100000u);
    const int server = serverEndOf(client);
    ASSERT_GE(server, 0);
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_EQ(on, 1);
    close(client);
}

const std::string getOk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string getOkAndClose = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// A server whose handler answers "ok", by default with a one-second time-out and room for four connections.
struct SmallServer {
    // The handler records its thread in worker, which lets ThreadHold stall exactly that thread
    // later.
    explicit SmallServer(const HttpServerLimits& limits = {1, 4})
        : server("[API] ", "127.0.0.1", 0, 1,
                 [this](std::shared_ptr<ICommRequest> r) {
                     ++calls;
                     worker = pthread_self();
                     r->reply(AString("ok"));
                 },
                 {ICommRequest::Get}, 4096, 16384, limits)
    {
    }
    std::atomic<int> calls{0};
    std::atomic<pthread_t> worker{}; // the thread of the last request
    HTTPServer server;
};

// Holds a thread inside a signal handler, as a loaded machine holds a worker whose loop comes round late:
// whatever connects meanwhile waits in the listening socket's backlog. At most 20 s.
class ThreadHold
{
public:
    // Sending SIGUSR1 makes the target thread run onSignal, which sleeps in 1 ms steps until it is
    // released or 20000 steps, 20 s, have passed. held and released are static, shared by every
    // ThreadHold.
    explicit ThreadHold(pthread_t thread)
    {
        // Both flags are reset before the signal, since the statics keep the values left by an
        // earlier hold.
        held = false;
        released = false;
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigaction(SIGUSR1, &sa, &old_);
        pthread_kill(thread, SIGUSR1);
    }
    ~ThreadHold()
    {
        released = true;
        // The old action is restored only after the thread has left onSignal.
        waitFor([] { return !held; });
        sigaction(SIGUSR1, &old_, nullptr);
    }
    // Whether the thread is held, within 5 s.
    static bool holding()
    {
        return waitFor([] { return held.load(); });
    }

private:
    static void onSignal(int)
    {
        held = true;
        const timespec step{0, 1000000};
        for (int i = 0; i < 20000 && !released; ++i)
            nanosleep(&step, nullptr);
        held = false;
    }
    static inline std::atomic<bool> held{false};
    static inline std::atomic<bool> released{false};
    struct sigaction old_ = {};
};

TEST(HTTPServer, AtTheCapTheConnectionIdleTheLongestMakesRoomAndIdleOnesTimeOut)
{
    SmallServer s;
    // This connection sends nothing. When a fifth connection arrives over the cap of four, it is
    // the one idle the longest and the one closed, with no data, to make room.
    std::vector<int> open{connectLoopback(s.server.port())}; // idle from the start
    // Three more, each busy after the first was accepted.
    for (int i = 0; i < 3; ++i) {
        open.push_back(connectLoopback(s.server.port()));
        ASSERT_TRUE(sendText(open.back(), getOk));
        ASSERT_TRUE(receiveFor(open.back(), 5s, "ok").data.ends_with("ok"));
    }
    // The late connection must be served, and the first one closed, without waiting for the
    // one-second idle time-out.
    auto start = Clock::now();
    int late = connectLoopback(s.server.port());
    ASSERT_TRUE(sendText(late, getOkAndClose));
    Received reply = receiveFor(late, 10s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.data.rfind("HTTP/1.1 200", 0), 0u) << reply.data;
    Received first = receiveFor(open[0], 5s);
    EXPECT_TRUE(first.closed);
    EXPECT_EQ(first.data, "");
    // Both at once, not after the one-second idle time-out.
    EXPECT_LT(Clock::now() - start, 900ms);
    // The others are still served, and then close once idle.
    ASSERT_TRUE(sendText(open[1], getOk));
    EXPECT_TRUE(receiveFor(open[1], 5s, "ok").data.ends_with("ok"));
    // Once no request is under way, every held connection, the already closed first one included,
    // ends within the idle time-out.
    for (int fd : open) {
        Received nothing = receiveFor(fd, 5s);
        EXPECT_TRUE(nothing.closed);
        EXPECT_EQ(nothing.data, "");
        close(fd);
    }
    close(late);
    // Five calls: the three busy connections, the late one and the second request on open[1].
    EXPECT_EQ(s.calls, 5);
}

// A worker that comes round late finds the whole burst in the backlog and takes as many as it may in one
// pass, all of them new: room is still made, so the owner is answered at once, not once the idle time-out
// has closed the burst. Its request already waits on its socket, so the empty connections make room,
// wherever the owner stands in the burst.
TEST(HTTPServer, AtTheCapABurstTakenInOnePassStillMakesRoom)
{
    const struct
    {
        int emptyBefore; // connections made before the owner's
        int emptyAfter;
    } cases[] = {{8, 0}, {0, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.emptyBefore << " empty, owner, " << c.emptyAfter << " empty");
        // With a 30-second idle time-out, only room made at the cap can answer the owner within 20
        // s.
        SmallServer s(HttpServerLimits{30, 4});
        // One request, so that the worker's thread is known; its connection is gone before the burst.
        int first = connectLoopback(s.server.port());
        ASSERT_TRUE(sendText(first, getOkAndClose));
        ASSERT_TRUE(receiveFor(first, 5s).closed);
        close(first);

        std::vector<int> burst;
        int owner = -1;
        {
            ThreadHold hold(s.worker);
            ASSERT_TRUE(ThreadHold::holding());
            // {8, 0} puts eight empty connections before the owner, and {0, 4} puts four after it.
            // Either way the burst, nine or five connections, exceeds the cap of four.
            for (int i = 0; i < c.emptyBefore; ++i)
                burst.push_back(connectLoopback(s.server.port()));
            owner = connectLoopback(s.server.port());
            ASSERT_TRUE(sendText(owner, getOk));
            for (int i = 0; i < c.emptyAfter; ++i)
                burst.push_back(connectLoopback(s.server.port()));
        }
        auto start = Clock::now();
        Received reply = receiveFor(owner, 40s, "ok");
        auto answered = Clock::now() - start;
        EXPECT_TRUE(reply.data.ends_with("ok")) << reply.data << (reply.closed ? "(closed)" : "");
        EXPECT_LT(answered, 20s); // the idle time-out is 30 s
        for (int fd : burst)
            close(fd);
        close(owner);
        // Two calls: the first connection's request and the owner's.
        EXPECT_EQ(s.calls, 2);
    }
}

// A request sent in pieces is not what makes room at the cap: empty connections are, however many come.
TEST(HTTPServer, AtTheCapARequestUnderWayOutlivesTheEmptyConnections)
{
    // The third limit, 5000 here, is the deadline that the next test shows cutting a request under
    // way at 300. At 5000 it leaves the owner's pause alone.
    SmallServer s(HttpServerLimits{30, 4, 5000});
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";
    int owner = connectLoopback(s.server.port());
    // The first 20 bytes, "POST / HTTP/1.1\r\nHos", end inside the Host header, so the server
    // holds a request it has only partly read.
    ASSERT_TRUE(sendText(owner, post.substr(0, 20)));
    // Served after the owner's first piece, so that the server has read it; idle from then on.
    std::vector<int> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(connectLoopback(s.server.port()));
        ASSERT_TRUE(sendText(others.back(), getOk));
        ASSERT_TRUE(receiveFor(others.back(), 5s, "ok").data.ends_with("ok"));
    }
    // Each newcomer over the cap closes an empty connection; the last one proves all were let in.
    for (int i = 0; i < 20; ++i)
        others.push_back(connectLoopback(s.server.port()));
    ASSERT_TRUE(sendText(others.back(), getOk));
    ASSERT_TRUE(receiveFor(others.back(), 5s, "ok").data.ends_with("ok"));

    ASSERT_TRUE(sendText(owner, post.substr(20)));
    Received reply = receiveFor(owner, 5s, "ok");
    EXPECT_EQ(reply.data.rfind("HTTP/1.1 200", 0), 0u) << reply.data;
    EXPECT_TRUE(reply.data.ends_with("ok")) << reply.data;
    // The three served connections were idle, so the newcomers closed them, while the owner's
    // partial request outlived them.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(receiveFor(others[i], 5s).closed) << "connection " << i;
    for (int fd : others)
        close(fd);
    close(owner);
    // Five calls: the three others, the last newcomer and the owner.
    EXPECT_EQ(s.calls, 5);
}

TEST(HTTPServer, ARequestTricklingInIsCutAtItsDeadlineButIdleTimeBetweenRequestsIsNot)
{
    SmallServer s(HttpServerLimits{30, 4, 300});
    int fd = connectLoopback(s.server.port());
    ASSERT_TRUE(sendText(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
    // One more header line every 50 ms, each of which restarts the idle time-out; at most 3 s.
    auto start = Clock::now();
    bool closed = false;
    for (int i = 0; !closed && Clock::now() - start < 3s; ++i)
        closed = !sendText(fd, "X-Drip-" + std::to_string(i) + ": 1\r\n") || receiveFor(fd, 50ms).closed;
    auto cut = Clock::now() - start;
    EXPECT_TRUE(closed);
    // The 250 ms lower bound leaves slack below the 300 ms deadline for timer granularity.
    EXPECT_GE(cut, 250ms);
    EXPECT_LT(cut, 2500ms); // uncut, the drip goes on for 3 s
    close(fd);
    EXPECT_EQ(s.calls, 0);

    // A keep-alive client that waits longer than the deadline between its requests is served.
    int client = connectLoopback(s.server.port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(sendText(client, getOk));
        EXPECT_TRUE(receiveFor(client, 5s, "ok").data.ends_with("ok"));
        // A 500 ms pause is longer than the 300 ms deadline, yet the connection stays open: the
        // deadline runs only while a request is partly received.
        EXPECT_FALSE(receiveFor(client, 500ms).closed);
    }
    close(client);
    EXPECT_EQ(s.calls, 2);
}

TEST(HTTPServer, EveryWayAConnectionEndsMakesRoomForTheNext)
{
    SmallServer s;
    // Each round opens more connections than the cap, one after the other; a connection whose end
    // went uncounted would leave the server refusing for good.
    auto closedByServer = [&] {
        int fd = connectLoopback(s.server.port());
        sendText(fd, getOkAndClose);
        Received r = receiveFor(fd, 5s);
        close(fd);
        return r.closed && r.data.ends_with("ok");
    };
    auto closedByClientAfterAReply = [&] {
        int fd = connectLoopback(s.server.port());
        sendText(fd, getOk);
        Received r = receiveFor(fd, 5s, "ok");
        close(fd);
        return r.data.ends_with("ok");
    };
    auto closedByClientBeforeARequest = [&] {
        int fd = connectLoopback(s.server.port());
        close(fd);
        return fd >= 0;
    };
    auto refusedAsAmbiguous = [&] {
        int fd = connectLoopback(s.server.port());
        // A blank before the colon is refused with a 400 and a close, as in the framing test
        // below.
        sendText(fd, "GET / HTTP/1.1\r\nHost : x\r\n\r\n");
        Received r = receiveFor(fd, 5s);
        close(fd);
        return r.closed && r.data.rfind("HTTP/1.1 400", 0) == 0;
    };
    auto resetByClient = [&] {
        int fd = connectLoopback(s.server.port());
        sendText(fd, "GET / HT");
        // A zero linger time makes close send a reset instead of a normal FIN.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(fd);
        return fd >= 0;
    };
    struct Case {
        const char* what;
        std::function<bool()> round;
    } cases[] = {
        {"closed by the server", closedByServer},
        {"closed by the client after a reply", closedByClientAfterAReply},
        {"closed by the client before a request", closedByClientBeforeARequest},
        {"refused as ambiguous", refusedAsAmbiguous},
        {"reset by the client", resetByClient},
    };
    // Ten rounds of each kind make 50 connections against a cap of four, so the server can serve
    // them only if it counts every end it sees.
    for (const auto& c : cases)
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(c.round()) << c.what << " " << i;
    auto start = Clock::now();
    EXPECT_TRUE(closedByServer());
    // Must be served well within the one-second idle time-out, which shows a slot was free and not
    // merely freed by the time-out.
    EXPECT_LT(Clock::now() - start, 900ms); // not merely after the time-out freed a slot
}

TEST(HTTPServer, RefusesAmbiguousFramingAndClosesTheConnection)
{
    std::mutex mutex;
    std::vector<std::string> paths;
    TestHttpServer s([&](std::shared_ptr<ICommRequest> r) {
        std::lock_guard lock(mutex);
        paths.push_back(r->path());
        r->reply(AString("ok"));
    });
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        bool refused;
    } cases[] = {
        {"two different lengths",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         true},
        {"blank before the colon",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length : " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled,
         true},
        {"tab in a header name", "GET /a HTTP/1.1\r\nHost: x\r\nX-A\tB: 1\r\n\r\n" + smuggled, true},
        {"the same length twice",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\ncontent-length: 2\r\nConnection: close\r\n\r\nhi",
         false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            paths.clear();
        }
        int fd = connectLoopback(s.server->port());
        ASSERT_TRUE(sendText(fd, c.request)) << c.what;
        Received reply = receiveFor(fd, 5s);
        close(fd);
        EXPECT_TRUE(reply.closed) << c.what;
        std::lock_guard lock(mutex);
        if (c.refused) {
            EXPECT_EQ(reply.data.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << ": " << reply.data;
            // No second status line follows, so the request hidden after the first one's body is
            // never answered.
            EXPECT_EQ(reply.data.find("HTTP/1.1", 1), std::string::npos) << c.what << ": " << reply.data;
            EXPECT_TRUE(paths.empty()) << c.what;
        } else {
            EXPECT_EQ(reply.data.rfind("HTTP/1.1 200 ", 0), 0u) << c.what << ": " << reply.data;
            // Two equal Content-Length headers, differing only in the letters' case, are accepted
            // as one length.
            EXPECT_EQ(paths, std::vector<std::string>{"/a"}) << c.what;
        }
    }
}

TEST(HTTPServer, BoundsWhatAClientThatNeverReadsCanMakeItHold)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) { r->reply(AString("ok")); });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Small client buffers keep what the kernel holds in flight low, so that sending stalls soon
    // after the server stops reading.
    int small = 65536;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(s.server->port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);

    // Pipelined requests, never a reply read: the server must stop taking them in once its replies
    // cannot leave, so sending stalls after what the kernel's buffers and a bounded read-ahead hold.
    std::string chunk;
    while (chunk.size() < 65536)
        chunk += getOk;
    // 128 MiB is offered; fewer than 64 MiB may be taken before sending stalls.
    const size_t attempt = size_t(128) << 20;
    size_t sent = 0;
    auto deadline = Clock::now() + 60s;
    while (sent < attempt && Clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0)
            break; // stalled for a second
        // MSG_NOSIGNAL turns a write to a connection the server has closed into an error, not a
        // SIGPIPE that would end the test.
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    EXPECT_LT(sent, size_t(64) << 20);
    close(fd);

    // A client that does read gets every pipelined request answered, though they are many times
    // what the server reads ahead.
    int reader = connectLoopback(s.server->port());
    const int count = 3000;
    std::string many;
    for (int i = 0; i < count; ++i)
        many += getOk;
    // The 3000 requests of 27 bytes each, 81000 bytes in all, are written on a separate thread, so
    // that this thread can drain the replies meanwhile and neither side blocks on a full buffer.
    std::jthread writer([&] { sendText(reader, many); });
    std::string replies;
    size_t answered = 0;
    auto until = Clock::now() + 60s;
    while (answered < count && Clock::now() < until) {
        Received r = receiveFor(reader, 1s, "ok");
        if (r.closed)
            break;
        replies += r.data;
        // Each reply ends in "\r\n\r\nok", so each match counts one answer and drops everything up
        // to and including it: four bytes for the blank line and two for "ok".
        for (size_t at; (at = replies.find("\r\n\r\nok")) != std::string::npos; ++answered)
            replies.erase(0, at + 6);
    }
    EXPECT_EQ(answered, size_t(count));
    writer.join();
    close(reader);
}

TEST(HTTPServer, StopsAtOnceUnderLoad)
{
    auto s = std::make_unique<TestHttpServer>([](std::shared_ptr<ICommRequest> r) { r->reply(AString("ok")); });
    // Keep-alive clients that stream pipelined requests without pause and drain the replies, so
    // that the worker always has something to do.
    std::string batch;
    for (int i = 0; i < 64; ++i)
        batch += getOk;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::vector<int> sockets;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        int fd = connectLoopback(s->server->port());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        threads.emplace_back([&, fd] {
            while (!stop && sendText(fd, batch)) {
            }
        });
        threads.emplace_back([&, fd] {
            while (!stop) {
                Received r = receiveFor(fd, 100ms);
                received += static_cast<long>(r.data.size());
                if (r.closed)
                    break;
            }
        });
    }
    // Load is established once more than 1 MiB of replies has come back.
    ASSERT_TRUE(waitFor([&] { return received > (1 << 20); }, 30s));
    // Destroying the server runs on a separate thread, so a stop that hangs shows as a missed 10 s
    // deadline, not as a hung test.
    auto stopped = std::async(std::launch::async, [&] { s.reset(); });
    bool prompt = stopped.wait_for(10s) == std::future_status::ready;
    stop = true;
    // Shutting the sockets down wakes client threads blocked in send or receive, so clearing the
    // vector can join them.
    for (int fd : sockets)
        shutdown(fd, SHUT_RDWR);
    threads.clear();
    stopped.wait();
    for (int fd : sockets)
        close(fd);
    EXPECT_TRUE(prompt);
}

} // namespace
