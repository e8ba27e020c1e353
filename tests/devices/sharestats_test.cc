#include <gtest/gtest.h>

#include "devices/sharestats.h"

namespace {

constexpr double K = 4295032833.0; // hashes per unit of difficulty: any figure the caller gives
constexpr uint32_t NOW = 1800000000;

std::deque<ShareSample> history(std::initializer_list<ShareSample> samples)
{
    return std::deque<ShareSample>(samples);
}

} // namespace

TEST(ShareStats, WindowsByAge)
{
    struct Case
    {
        const char* what;
        std::deque<ShareSample> samples;
        ShareStats expected;
        size_t kept;
    } cases[] = {
        {"empty", {}, {}, 0},
        {"one share 30 s ago", history({{NOW - 30, 1}}), {1, 0.2, 1.0 / 15, K / 60, K / 300, K / 900}, 1},
        {"exactly 60 s",
         history({{NOW - 60, 2}}),
         {1, 0.2, 1.0 / 15, 2 * K / 60, 2 * K / 300, 2 * K / 900},
         1},
        {"61 s", history({{NOW - 61, 2}}), {0, 0.2, 1.0 / 15, 0, 2 * K / 300, 2 * K / 900}, 1},
        {"300 s", history({{NOW - 300, 1}}), {0, 0.2, 1.0 / 15, 0, K / 300, K / 900}, 1},
        {"301 s", history({{NOW - 301, 1}}), {0, 0, 1.0 / 15, 0, 0, K / 900}, 1},
        {"900 s kept, 901 s gone",
         history({{NOW - 901, 5}, {NOW - 900, 1}}),
         {0, 0, 1.0 / 15, 0, 0, K / 900},
         1},
        {"all three windows",
         history({{NOW - 800, 4}, {NOW - 200, 2}, {NOW - 10, 1}, {NOW, 1}}),
         {2, 0.6, 4.0 / 15, 2 * K / 60, 4 * K / 300, 8 * K / 900},
         4},
        // The clock went back: a share stamped later than now is very old in unsigned ages.
        {"future share first",
         history({{NOW + 5, 1}, {NOW - 10, 1}}),
         {1, 0.2, 1.0 / 15, K / 60, K / 300, K / 900},
         1},
        {"future share behind an older one",
         history({{NOW - 10, 1}, {NOW + 5, 3}}),
         {1, 0.2, 2.0 / 15, K / 60, K / 300, 4 * K / 900},
         2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex lock;
        ShareStats s = updateShareStats(lock, c.samples, NOW, K);
        EXPECT_EQ(c.kept, c.samples.size());
        EXPECT_DOUBLE_EQ(c.expected.wu1, s.wu1);
        EXPECT_DOUBLE_EQ(c.expected.wu5, s.wu5);
        EXPECT_DOUBLE_EQ(c.expected.wu15, s.wu15);
        EXPECT_DOUBLE_EQ(c.expected.rate1, s.rate1);
        EXPECT_DOUBLE_EQ(c.expected.rate5, s.rate5);
        EXPECT_DOUBLE_EQ(c.expected.rate15, s.rate15);
    }
}
