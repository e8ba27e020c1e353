/*
 * Tests WatchdogFile, whose static calls keep one shared set of watched paths and their listeners.
 * Check compares each watched file with what it saw before and calls each listener of a changed
 * file with its path. Start and stop run such checks on a thread named watchdog. Recorder
 * listeners keep every path they are given and can act from inside the call. The tests cover what
 * counts as a change, registration rules, listeners that change the registry during a check, and
 * listeners that end or restart the watcher's thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "vlib/watchdogfile.h"

namespace {

struct Recorder : IWatchdogFileNotify
{
    std::vector<AString> calls;
    std::function<void(const AString&)> onChange;
    void fileChanged(const AString& path) override
    {
        calls.push_back(path);
        if (onChange)
            onChange(path);
    }
};

class WatchdogFileTest : public ::testing::Test
{
protected:
    // The registry is shared by every test, so both paths and both listeners are dropped after
    // each one.
    void TearDown() override
    {
        for (const AString& p : {a(), b()}) {
            WatchdogFile::removeFile(p);
            WatchdogFile::removeListener(p, first);
            WatchdogFile::removeListener(p, second);
        }
    }
    AString a() const { return dir.path("a.conf"); }
    AString b() const { return dir.path("b.conf"); }

    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next check.
    static void write(const AString& path, const std::string& text)
    {
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Sets access and modification time alike. A failed ASSERT here only leaves this helper.
    static void setTime(const AString& path, time_t sec, long nsec)
    {
        struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    ScratchDir dir;
    std::shared_ptr<Recorder> first = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> second = std::make_shared<Recorder>();
};

TEST_F(WatchdogFileTest, NoticesTimeToTheNanosecondAndSize)
{
    write(a(), "one");
    setTime(a(), 1700000000, 100);
    WatchdogFile::addFile(a());
    WatchdogFile::addListener(a(), first);
    WatchdogFile::addListener(a(), second);

    struct Step
    {
        const char* what;
        std::function<void()> change;
        // Counts are running totals, so a step that should not notify keeps the previous one.
        size_t calls; // notifications per listener after the step's check
    } steps[] = {
        {"nothing changed", [] {}, 0},
        {"new second", [&] { setTime(a(), 1700000001, 100); }, 1},
        {"checked again", [] {}, 1},
        {"same second, later nanosecond", [&] { setTime(a(), 1700000001, 200); }, 2},
        {"same time, other size",
         [&] {
             write(a(), "three");
             setTime(a(), 1700000001, 200);
         },
         3},
        {"same time and size, other bytes",
         [&] {
             // This text has the same length as "three" and the time is put back, so only the
             // bytes differ and the total stays 3.
             write(a(), "THREE");
             setTime(a(), 1700000001, 200);
         },
         3},
        {"deleted", [&] { std::filesystem::remove(std::string(a())); }, 4},
        {"still missing", [] {}, 4},
        {"recreated", [&] { write(a(), "again"); }, 5},
    };
    for (const auto& step : steps) {
        step.change();
        WatchdogFile::check();
        EXPECT_EQ(first->calls.size(), step.calls) << step.what;
        EXPECT_EQ(second->calls.size(), step.calls) << step.what;
    }
    // The path reaches listeners exactly as it was registered.
    EXPECT_EQ(first->calls.front(), a());
}

TEST_F(WatchdogFileTest, FileWatchedBeforeItExists)
{
    WatchdogFile::addFile(a());
    WatchdogFile::addListener(a(), first);
    // The file was missing when added and is still missing, so there is no change to report.
    WatchdogFile::check();
    EXPECT_TRUE(first->calls.empty());
    write(a(), "{}");
    WatchdogFile::check();
    EXPECT_EQ(first->calls.size(), 1u);
}

TEST_F(WatchdogFileTest, RegistrationRules)
{
    WatchdogFile::addFile(a());
    WatchdogFile::addFile(a());
    WatchdogFile::addFile("");
    EXPECT_TRUE(WatchdogFile::isWatched(a()));
    // The root joined to "/a.conf" gives root//a.conf. It is the same file, but a different
    // string.
    EXPECT_FALSE(WatchdogFile::isWatched(dir.path("/a.conf"))); // paths are compared as written
    WatchdogFile::removeFile(b());
    WatchdogFile::removeFile("");
    EXPECT_TRUE(WatchdogFile::isWatched(a()));

    WatchdogFile::addListener(a(), first);
    // Registering first twice, plus a null listener, still gives one call per notify.
    WatchdogFile::addListener(a(), first);
    WatchdogFile::addListener(a(), nullptr);
    WatchdogFile::addListener(b(), first); // not watched: never called
    WatchdogFile::notify(a());
    EXPECT_EQ(first->calls.size(), 1u);

    WatchdogFile::removeFile(a());
    EXPECT_FALSE(WatchdogFile::isWatched(a()));
    WatchdogFile::removeListener(a(), first);
    // a is neither watched nor listened to, so the count stays 1.
    WatchdogFile::notify(a());
    EXPECT_EQ(first->calls.size(), 1u);
}

TEST_F(WatchdogFileTest, ListenerMaySwitchFilesDuringACheck)
{
    write(a(), "a");
    write(b(), "b");
    setTime(a(), 1700000000, 0);
    WatchdogFile::addFile(a());
    WatchdogFile::addListener(a(), first);
    // Runs inside the check and swaps registrations while the check is still going through them.
    first->onChange = [&](const AString& path) {
        WatchdogFile::removeFile(path);
        WatchdogFile::removeListener(path, first);
        WatchdogFile::addFile(b());
        WatchdogFile::addListener(b(), first);
    };
    setTime(a(), 1700000005, 0);
    WatchdogFile::check();
    ASSERT_EQ(first->calls.size(), 1u);
    first->onChange = nullptr;

    setTime(a(), 1700000009, 0);
    WatchdogFile::check();
    EXPECT_EQ(first->calls.size(), 1u); // a is no longer watched, b unchanged since it was added
    // b's state was taken when it was added, so only a change from that state notifies.
    setTime(b(), 1700000009, 0);
    WatchdogFile::check();
    ASSERT_EQ(first->calls.size(), 2u);
    EXPECT_EQ(first->calls.back(), b());
}

TEST_F(WatchdogFileTest, OwnThreadChecksUntilStopped)
{
    write(a(), "a");
    setTime(a(), 1700000000, 0);
    WatchdogFile::addFile(a());
    std::atomic<int> seen{0};
    auto counter = std::make_shared<Recorder>();
    counter->onChange = [&](const AString&) { ++seen; };
    WatchdogFile::addListener(a(), counter);
    // From here a thread runs the checks, with no calls to check.
    WatchdogFile::start();
    setTime(a(), 1700000001, 0);
    waitFor([&] { return seen > 0; });
    WatchdogFile::stop();
    // One change gives one report, even though the thread may check many times before the stop.
    EXPECT_EQ(seen, 1);
    setTime(a(), 1700000002, 0);
    WatchdogFile::check(); // stopped: only this check reports
    EXPECT_EQ(seen, 2);
    WatchdogFile::removeListener(a(), counter);
}

// A listener that, on the watcher's own thread, throws or stops the watcher ends that thread, not the
// program; a start then makes a new thread that reports the next change.
TEST_F(WatchdogFileTest, OwnThreadEndedFromAListenerStartsAgain)
{
    // Both endings end the thread from inside a listener call.
    const std::pair<const char*, std::function<void()>> endings[] = {
        {"throws", [] { throw std::runtime_error("unreadable settings"); }},
        {"stops the watcher", [] { WatchdogFile::stop(); }},
    };
    write(a(), "a");
    WatchdogFile::addFile(a());
    WatchdogFile::addListener(a(), first);
    time_t stamp = 1700000000;
    for (const auto& [how, ending] : endings) {
        SCOPED_TRACE(how);
        std::atomic<int> seen{0};
        first->onChange = [&, end = ending](const AString&) {
            // Only the first call ends the thread. The second call shows that the new thread is
            // working.
            if (++seen == 1)
                end();
        };
        WatchdogFile::start();
        setTime(a(), ++stamp, 0);
        // Waits for the old thread to be gone before starting a new one.
        ASSERT_TRUE(waitFor([&] { return seen == 1 && threadsNamed("watchdog") == 0; }));
        WatchdogFile::start();
        setTime(a(), ++stamp, 0);
        EXPECT_TRUE(waitFor([&] { return seen == 2; })) << "no thread checks";
        WatchdogFile::stop();
    }
    first->onChange = nullptr;
}

// A listener that restarts the watcher on its own thread (a stop, then a start) leaves a watcher that
// reports the next change.
TEST_F(WatchdogFileTest, OwnThreadRestartedFromAListenerKeepsChecking)
{
    write(a(), "a");
    WatchdogFile::addFile(a());
    WatchdogFile::addListener(a(), first);
    std::atomic<int> seen{0};
    // The stop and the start both run from the listener, on the watcher's own thread.
    first->onChange = [&](const AString&) {
        if (++seen == 1) {
            WatchdogFile::stop();
            WatchdogFile::start();
        }
    };
    WatchdogFile::start();
    setTime(a(), 1700000000, 0);
    ASSERT_TRUE(waitFor([&] { return seen == 1; }));
    setTime(a(), 1700000001, 0);
    EXPECT_TRUE(waitFor([&] { return seen == 2; })) << "no thread checks";
    WatchdogFile::stop();
    // The final stop leaves no watchdog thread behind, including the one restarted by the
    // listener.
    EXPECT_EQ(threadsNamed("watchdog"), 0);
    first->onChange = nullptr;
}

} // namespace
