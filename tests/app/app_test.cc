#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/app.h"
#include "app/signals.h"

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

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

std::atomic<bool> allocationEnds{false}; // the death-test child ends with 3 at its next allocation

// A SIGTERM right after the handlers are in place, before the console's first text (the banner): its
// handler allocates nothing, since the signal may have cut malloc short, whose lock it would then wait
// on for ever. The child's allocator ends it at any allocation from the signal on.
TEST(App, ASignalBeforeTheConsolesFirstTextAllocatesNothing)
{
    if (!__sanitizer_install_malloc_and_free_hooks)
        GTEST_SKIP() << "this build has no allocator hooks";
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a child of its own, whose console wrote nothing yet
    EXPECT_EXIT(
        {
            __sanitizer_install_malloc_and_free_hooks(
                [](const volatile void*, size_t) {
                    if (allocationEnds)
                        _exit(3);
                },
                [](const volatile void*) {});
            installProcessHandlers();
            allocationEnds = true;
            std::raise(SIGTERM);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(App, QuitFlagStartsClear)
{
    EXPECT_FALSE(App::quitRequested);
}

} // namespace
