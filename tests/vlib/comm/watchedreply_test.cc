#include "vlib/comm/watchedreply.h"

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <memory>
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

// A shared text is referred to, not copied: the buffer keeps it alive after its holder let go, sends
// its bytes as they were, and lets go of it once they have left.
TEST(WatchedReply, ASharedTextLivesUntilItsBytesHaveLeft)
{
    auto text = std::make_shared<const std::string>(70000, 'x');
    const std::weak_ptr<const std::string> watch = text;
    int sent = 0;
    evbuffer* out = evbuffer_new();
    ASSERT_TRUE(appendWatched(out, text, [&] { ++sent; }));
    EXPECT_EQ(evbuffer_get_length(out), 70000u);
    EXPECT_EQ(evbuffer_pullup(out, -1), reinterpret_cast<const unsigned char*>(text->data()));
    text.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(bufferText(out), std::string(70000, 'x'));
    evbuffer_drain(out, evbuffer_get_length(out));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(sent, 1);
    evbuffer_free(out);
    EXPECT_TRUE(appendWatched(out = evbuffer_new(), std::shared_ptr<const std::string>(), [&] { ++sent; }));
    EXPECT_EQ(sent, 2);
    evbuffer_free(out);
}

} // namespace
