/*
 * Checks what HttpRequest gives a handler and how it builds a reply, through a TestHttpServer
 * driven by the libcurl client. The tests cover the path and query map exactly as sent, a body
 * that can be taken out only once, and header lookup that ignores the letters' case. They also
 * cover replies appended in several pieces, a moved text reply that the output buffer takes
 * without a copy, and file replies, including the 404 page for a missing file and the release of
 * each sent file's descriptor.
 */
#include "vlib/comm/httprequest.h"

#include "httpclient.h"
#include "testhttpserver.h"

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"

#include <gtest/gtest.h>

#include <event2/buffer.h>

#include <atomic>
#include <cstdio>
#include <map>

namespace {

// Replies with the path and the query map in key order: "path|k=v;k=v;".
void describe(std::shared_ptr<ICommRequest> r)
{
    QueryMap q = r->query();
    std::map<std::string, std::string> sorted(q.begin(), q.end());
    AString out = r->path() + "|";
    for (const auto& [k, v] : sorted)
        out += k + "=" + v + ";";
    r->reply(out);
}

TEST(HttpRequest, PathAndQueryAsSent)
{
    TestHttpServer s(describe);
    // The cases show how the query map is built. A repeated key keeps its last value (a=3), and a
    // key without "=" gets an empty value. Only the first "=" splits a pair, and an empty piece,
    // after "?" or between "&&", becomes the empty key. Percent escapes and "+" stay undecoded in
    // both path and query.
    struct Case {
        const char* target;
        const char* want;
    } cases[] = {
        {"/status?a=1&b=2&a=3", "/status|a=3;b=2;"},
        {"/x?flag", "/x|flag=;"},
        {"/x?k=v=w", "/x|k=v=w;"},
        {"/x?", "/x|=;"},
        {"/x?a=1&", "/x|=;a=1;"},
        {"/x?a=1&&b", "/x|=;a=1;b=;"},
        {"/x", "/x|"},
        {"/a%20b?x=%41&p=1+2", "/a%20b|p=1+2;x=%41;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(httpCall({"GET", s.url(c.target)}).body, c.want) << c.target;
}

TEST(HttpRequest, BodyMovesOutOnce)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) {
        // bodySize is 5 before the first body() call and 0 after it, and the second body() comes
        // back empty, so the body is moved out, not copied.
        size_t before = r->bodySize();
        auto first = r->body();
        size_t after = r->bodySize();
        auto second = r->body();
        r->reply(AString(std::to_string(before) + "," + std::to_string(after) + "," +
                         std::string(first->begin(), first->end()) + "," + std::to_string(second->size())));
    });
    EXPECT_EQ(httpCall({"POST", s.url("/"), "hello"}).body, "5,0,hello,0");
}

TEST(HttpRequest, HeadersAndReplyBytes)
{
    TestHttpServer s([](std::shared_ptr<ICommRequest> r) {
        // A header that is absent reads as the empty string. The text "100%s %d {}" goes out as
        // is, never used as a format, and the ByteArray carries its zero byte.
        r->reply(r->header("x-mixed-case") + "|" + r->header("X-Absent") + "|");
        r->reply(AString("100%s %d {}"));
        ByteArray bytes;
        bytes.push_back('|');
        bytes.push_back(0);
        r->reply(bytes);
        r->reply("tail", 4);
        r->reply(nullptr, 3);
    });
    HttpReply reply = httpCall({"GET", s.url("/"), "", {"X-Mixed-Case: Value"}});
    EXPECT_EQ(reply.status, 200);
    // The 24 bytes are "Value||" (7), "100%s %d {}" (11), "|" plus a zero byte (2) and "tail" (4),
    // so reply(nullptr, 3) added nothing.
    EXPECT_EQ(reply.body, std::string("Value||100%s %d {}|\0tail", 24));
}

// A reply of megabytes (a day of history) handed over as a temporary is the buffer's own: a copy of it
// per request cost the worker page faults that made it serve a tenth as fast as plain evhttp.
TEST(HttpRequest, ATextHandedOverIsSentWithoutACopy)
{
    // 2 MiB of letters cycling from 'a' to 'w', so the comparison with the received body catches
    // any byte out of place.
    std::string pattern(size_t(2) << 20, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char('a' + i % 23);
    std::atomic<bool> taken{false};
    TestHttpServer s([&](std::shared_ptr<ICommRequest> r) {
        AString text(pattern);
        const char* bytes = text.data();
        r->reply(std::move(text));
        evbuffer_iovec first{};
        evbuffer* out = static_cast<HttpRequest&>(*r).outputBuffer();
        // Set only when the output buffer's first segment starts at the very bytes the moved
        // AString owned and spans the whole 2 MiB, which is the case only if the buffer took over
        // that storage instead of copying it.
        taken = evbuffer_peek(out, -1, nullptr, &first, 1) == 1 && first.iov_base == bytes &&
                first.iov_len == pattern.size();
    });
    HttpReply reply = httpCall({"GET", s.url("/history")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == pattern) << reply.body.size() << " bytes";
    EXPECT_TRUE(taken);
}

TEST(HttpRequest, ReplyFile)
{
    ScratchDir dir;
    dir.write("page", "file body");
    dir.write("empty", "");
    // The path without its leading slash names a file in the scratch directory, so "/page" serves
    // the file written as "page".
    TestHttpServer s([&](std::shared_ptr<ICommRequest> r) { r->replyFile(dir.path(r->path().substr(1))); });
    int descriptors = openDescriptors();

    struct Case {
        const char* target;
        long status;
        const char* body;
    } cases[] = {
        {"/page", 200, "file body"},
        {"/empty", 200, ""},
    };
    for (const auto& c : cases) {
        HttpReply reply = httpCall({"GET", s.url(c.target)});
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    HttpReply missing = httpCall({"GET", s.url("/missing")});
    // A missing file becomes a 404 whose page carries the not-found message, not a failed
    // transfer.
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("404. Could not find content for uri."), std::string::npos);
    // libevent closes a sent file once its connection is done with it.
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptors; }));
}

} // namespace
