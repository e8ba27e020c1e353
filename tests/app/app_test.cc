#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/app.h"

namespace {

TEST(App, UncaughtExceptionOnAnyThreadEndsWith29)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this test again from the start, so the file name must not vary.
    const std::string out = VELTRA_BINARY_DIR "/app-terminate.out";
    EXPECT_EXIT(
        {
            std::freopen(out.c_str(), "w", stdout);
            std::set_terminate(App::terminateHandler);
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        ::testing::ExitedWithCode(29), "");
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    EXPECT_EQ(text.str(), "Unhandled exception\n");
    std::remove(out.c_str());
}

TEST(App, QuitFlagStartsClear)
{
    EXPECT_FALSE(App::quitRequested);
}

} // namespace
