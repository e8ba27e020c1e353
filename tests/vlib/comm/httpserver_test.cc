#include "vlib/comm/httpserver.h"

#include "httpclient.h"
#include "testhttpserver.h"
#include "vlib/comm/httprequest.h"
#include "vlib/logging.h"

#include "tests/support/proc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace {

const char* const page500 = "<html><body><hr/><center><h1>500 Internal server error.</center><hr/></h1></body></html>";

bool historyHas(const std::string& text)
{
    for (const auto& entry : copyLogHistory(0).entries)
        if (entry.text.find(text) != std::string::npos)
            return true;
    return false;
}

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
    EXPECT_EQ(plain.statusLine, "HTTP/1.1 200 ");
    EXPECT_EQ(plain.body, "ok");
    HttpReply created = httpCall({"GET", s.url("/created")});
    EXPECT_EQ(created.status, 201);
    EXPECT_NE(created.headers.find("X-Thing: yes\r\n"), std::string::npos);
}

TEST(HTTPServer, FailuresBecomeErrorReplies)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) {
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
        EXPECT_EQ(reply.status, 200) << c.method;
        std::lock_guard lock(mutex);
        ASSERT_FALSE(seen.empty()) << c.method;
        EXPECT_EQ(seen.back(), c.type) << c.method;
        seen.clear();
    }
}

TEST(HTTPServer, RefusesAMethodListOutsideTheKnownMethods)
{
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
    EXPECT_TRUE(historyHas("[API] Failed to bind on server socket 127.0.0.1:" + std::to_string(port)));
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
            r->reply(r->query()["n"]);
        },
        3);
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
        TestHttpServer none([](std::shared_ptr<ICommRequest>) {}, 0);
        EXPECT_EQ(none.server->port(), 0);
        EXPECT_EQ(threadsNamed("httpw"), 0);
    }
    {
        TestHttpServer s([](std::shared_ptr<ICommRequest> r) { r->reply(AString("x")); }, 2);
        EXPECT_EQ(httpCall({"GET", s.url("/")}).body, "x");
    }
    EXPECT_EQ(threadsNamed("httpw"), 0);
    EXPECT_EQ(openDescriptors(), descriptors);
}

} // namespace
