/*
 * Checks that dumping Diag under an empty, a registered or an unknown name adds no log history
 * line, never runs the callback added for "MM", and leaves logTimestamps as it was set.
 */
#include "vlib/diag.h"

#include "vlib/logging.h"

#include <gtest/gtest.h>

namespace {

TEST(Diag, RegistersNothingSoADumpWritesNothing)
{
    logHistoryLimit = 60;
    bool called = false;
    Diag::add("MM", [&] { called = true; });
    for (bool timestamps : {true, false}) {
        logTimestamps = timestamps;
        size_t lines = copyLogHistory(0).entries.size();
        Diag::dump("");
        Diag::dump("MM");
        Diag::dump("nothing");
        EXPECT_EQ(copyLogHistory(0).entries.size(), lines);
        EXPECT_EQ(logTimestamps, timestamps);
    }
    EXPECT_FALSE(called);
    logTimestamps = true;
}

} // namespace
