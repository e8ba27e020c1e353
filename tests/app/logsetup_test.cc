/*
 * Checks what setupLogging installs: a level for each listed category, a logHistoryLimit of 60,
 * and one listener shared with the firmware store that takes a firmware status call without
 * failing.
 */
#include <gtest/gtest.h>

#include "app/logsetup.h"
#include "vlib/logging.h"

namespace {

TEST(SetupLogging, CategoriesHistoryAndListener)
{
    setupLogging();
    struct Level
    {
        const char* level;
        int number;
    } levels[] = {{"proto", 0}, {"stratum", 0}, {"device", 0}, {"www", 0},  {"mm", 0},
                  {"dog", 9},   {"profit", 3},  {"perf", 3},   {"Perf", 3}, {"ipc", 1}};
    for (const auto& c : levels)
        EXPECT_EQ(logLevelOf(c.level), c.number) << c.level;
    EXPECT_EQ(logHistoryLimit, 60);
    // Held here and in the firmware store's listener list.
    ASSERT_TRUE(logListener);
    EXPECT_EQ(logListener.use_count(), 2);
    logListener->onFirmwareStatus("0100010200000000.img", FwStatus::Verified);
}

} // namespace
