#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vlib/thread/vector.h"

namespace {

// Writers grow and empty the list while readers walk it; a walk that was not covered by the mutex
// would read freed storage (the sanitizer stops the test) or see a torn count.
TEST(LockedVector, WalksNeverMeetAChangeHalfWay)
{
    vlib::vector<int> list;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 50; ++i)
                list.push_back(i);
            list.clear();
        }
        stop = true;
    });
    bool consistent = true;
    while (!stop) {
        list.locked([&](const std::vector<int>& items) {
            for (size_t i = 0; i < items.size(); ++i)
                consistent = consistent && items[i] == int(i);
        });
        size_t n = list.snapshot().size();
        consistent = consistent && n <= 50;
    }
    writer.join();
    EXPECT_TRUE(consistent);
    EXPECT_TRUE(list.empty());

    list.push_back(7);
    int taken = list.locked([](std::vector<int>& items) {
        int front = items.front();
        items.erase(items.begin());
        return front;
    });
    EXPECT_EQ(taken, 7);
    EXPECT_EQ(list.size(), 0u);
}

} // namespace
