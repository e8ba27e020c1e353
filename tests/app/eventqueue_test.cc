// The device event queue: what an event holds, in which order its members are written, and the drain.
#include <gtest/gtest.h>

#include <regex>

#include "app/eventqueue.h"
#include "tests/support/fakedevice.h"

namespace {

// Of the four posts, only the first has all three of a device, a context and header bytes. The
// other three each lack one, and none of them leaves a pending text.
TEST(EventQueue, EventsWriteTimeDeviceAndHeaderInThatOrder)
{
    EventQueue::flush(0);
    FakeDevice board("31817a1a15cc121c", "1.0");
    const int context = 0;
    EventQueue::post(&board, &context, ByteArray("\x01\xab", 2));
    EventQueue::post(&board, nullptr, ByteArray("\x01", 1));
    EventQueue::post(nullptr, &context, ByteArray("\x01", 1));
    EventQueue::post(&board, &context, ByteArray());
    const std::vector<std::string> texts = EventQueue::pendingTexts();
    ASSERT_EQ(texts.size(), 1u);
    // The members come in the fixed order tm, did, header. The header bytes 0x01 0xab are written
    // as lowercase hex, giving 01ab.
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(\{"tm":[0-9]+,"did":"31817a1a15cc121c","header":"01ab"\})")))
        << texts[0];
    // The flush marked time 0 as the last drain, so a poll exactly drainPeriodSec later keeps the
    // event and one second more drains it.
    EventQueue::poll(EventQueue::drainPeriodSec);
    EXPECT_EQ(EventQueue::pending(), 1u) << "not yet: 299 s since the last drain";
    EventQueue::poll(EventQueue::drainPeriodSec + 1);
    EXPECT_EQ(EventQueue::pending(), 0u);
}

} // namespace
