#include "vlib/comm/watchedreply.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string bufferText(evbuffer* buffer)
{
    std::string text(evbuffer_get_length(buffer), '\0');
    evbuffer_copyout(buffer, text.data(), text.size());
    return text;
}

// The notice comes when the last byte leaves the buffer, however it leaves, and only once.
TEST(WatchedReply, SentOnceTheBytesHaveLeftTheBuffer)
{
    int sent = 0;
    evbuffer* drained = evbuffer_new();
    evbuffer_add(drained, "head:", 5);
    ASSERT_TRUE(appendWatched(drained, "{\"result\":true}", [&] { ++sent; }));
    EXPECT_EQ(bufferText(drained), "head:{\"result\":true}");
    evbuffer_drain(drained, 10);
    EXPECT_EQ(sent, 0);
    evbuffer_drain(drained, evbuffer_get_length(drained));
    EXPECT_EQ(sent, 1);
    evbuffer_free(drained);
    EXPECT_EQ(sent, 1);

    evbuffer* dropped = evbuffer_new();
    ASSERT_TRUE(appendWatched(dropped, "bytes", [&] { ++sent; }));
    EXPECT_EQ(sent, 1);
    evbuffer_free(dropped);
    EXPECT_EQ(sent, 2);

    // Nothing to wait for: at once.
    evbuffer* empty = evbuffer_new();
    EXPECT_TRUE(appendWatched(empty, "", [&] { ++sent; }));
    EXPECT_EQ(sent, 3);
    evbuffer_free(empty);
    EXPECT_FALSE(appendWatched(nullptr, "bytes", [&] { ++sent; }));
    EXPECT_EQ(sent, 4);
}

} // namespace
