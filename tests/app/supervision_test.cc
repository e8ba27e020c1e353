// The main loop's schedule and keys, and the HTTP API supervision, against fakes with their own clock.
#include <gtest/gtest.h>

#include <deque>

#include "api/apisupervisor.h"
#include "app/app.h"
#include "app/mainloop.h"
#include "tests/support/logcapture.h"
#include "vlib/logging.h"

namespace {

// Counts lines, not occurrences, so a text repeated within one line counts once.
int linesContaining(const LogCapture& capture, const std::string& text)
{
    int n = 0;
    for (const std::string& line : capture.texts())
        n += line.find(text) != std::string::npos;
    return n;
}

// A server whose start succeeds or fails as told; the port it takes wraps like a 16-bit port.
struct FakeApi : ApiControl
{
    // These are the settings the test last passed to ticks. startFromConfig takes its port and
    // bind from here, so each start sees what the same ticks gave the supervisor.
    ApiSettings wanted;
    bool canStart = true;
    bool running = false;
    int boundPort = 0;
    AString bound;
    int starts = 0;
    int stops = 0;

    bool isRunning() override { return running; }
    int port() override { return boundPort; }
    AString bindAddress() override { return bound; }
    void stop() override
    {
        ++stops;
        running = false;
    }
    void startFromConfig() override
    {
        ++starts;
        // Masking to 16 bits lets an out-of-range setting land on a real port, for example 70000 &
        // 0xFFFF = 4464. The range test below checks that the supervisor never starts with such a
        // setting.
        boundPort = wanted.port & 0xFFFF;
        bound = wanted.bind;
        // A failed start is still counted and still records its port and bind, but leaves running
        // false.
        running = canStart;
    }
};

class ApiSupervision : public ::testing::Test
{
protected:
    // Runs main-loop ticks from..to (inclusive) with the settings.
    void ticks(unsigned from, unsigned to, const ApiSettings& settings)
    {
        // The settings are stored before the loop, so any start made during these ticks binds what
        // they pass.
        api.wanted = settings;
        for (unsigned t = from; t <= to; ++t)
            supervisor.tick(t, settings, api);
    }

    FakeApi api;
    ApiSupervisor supervisor;
};

TEST_F(ApiSupervision, FiveFailedStartsAreReportedOnceThenNoMoreTries)
{
    LogCapture capture;
    const std::string note = "Failed to start API server automatically";
    api.canStart = false;
    // Over 201 ticks with every start failing, the supervisor stops trying after the fifth and
    // reports that only once.
    ticks(0, 200, {true, 9123, "0.0.0.0"});
    EXPECT_EQ(api.starts, 5);
    EXPECT_EQ(linesContaining(capture, note), 1);

    // A new port is a new chance: the count starts again.
    ticks(201, 210, {true, 9124, "0.0.0.0"});
    // The first try on the new port shows that the count of five was reset. A success then clears
    // the failure count.
    EXPECT_EQ(api.starts, 6);
    api.canStart = true;
    ticks(211, 260, {true, 9124, "0.0.0.0"});
    EXPECT_TRUE(api.running);
    EXPECT_EQ(supervisor.failures(), 0);
}

TEST_F(ApiSupervision, SettingsDecideWhenTheServerRestartsOrStops)
{
    ticks(0, 0, {true, 9123, "0.0.0.0"});
    EXPECT_TRUE(api.running);
    ticks(1, 100, {true, 9123, "0.0.0.0"});
    EXPECT_EQ(api.starts, 1) << "an up-to-date running server is left alone";

    // Changing only the port restarts the server within these ten ticks, and changing only the
    // bind does the same below, which makes three starts in all.
    ticks(101, 110, {true, 9200, "0.0.0.0"});
    EXPECT_EQ(api.boundPort, 9200);
    ticks(111, 120, {true, 9200, "127.0.0.1"});
    EXPECT_EQ(api.bound, "127.0.0.1");
    EXPECT_EQ(api.starts, 3);

    // Switched off: stopped on the very next tick, whatever its number.
    ticks(121, 121, {false, 9200, "127.0.0.1"});
    EXPECT_FALSE(api.running);
}

TEST_F(ApiSupervision, PortOutsideTheRangeIsReportedOnceAndNeverRestartsTheServer)
{
    // 70000 wraps to 4464 and -5 to 65531 (-5 & 0xFFFF), while 0 stays 0. All three must be
    // refused before any start.
    for (const int bad : {70000, -5, 0}) {
        SCOPED_TRACE(bad);
        // From the start, and as an edit of a running server's port.
        for (const bool runningBefore : {false, true}) {
            SCOPED_TRACE(runningBefore ? "edited while running" : "at start");
            // A fresh fake and a fresh supervisor for each case make the counts and the one-time
            // report start from zero.
            api = FakeApi();
            supervisor = ApiSupervisor();
            unsigned t = 0;
            if (runningBefore) {
                ticks(t, t, {true, 9123, "0.0.0.0"});
                ASSERT_TRUE(api.running);
                ++t;
            }
            const int startsBefore = api.starts;
            LogCapture capture;
            // Across 501 ticks at the bad port there must be one report, no start and one counted
            // failure.
            ticks(t, t + 500, {true, bad, "0.0.0.0"});
            EXPECT_EQ(linesContaining(capture, "\"apiport\" " + std::to_string(bad) + " is not a port"), 1);
            EXPECT_EQ(api.starts, startsBefore) << "a port that wraps to another must not restart the server";
            // In the edited-while-running case, a server that was running on a good port ends up
            // stopped.
            EXPECT_FALSE(api.running);
            EXPECT_EQ(supervisor.failures(), 1);

            // A valid port afterwards is taken up within ten ticks, so the refusal does not block
            // later settings.
            ticks(t + 501, t + 510, {true, 9300, "0.0.0.0"});
            EXPECT_TRUE(api.running);
            EXPECT_EQ(api.boundPort, 9300);
        }
    }
}

// Counts each duty the loop calls. readKey hands out one queued key per call and 0 once the queue
// is empty, and the clock moves only when the test changes clockMs.
struct FakeDuties : MainLoopDuties
{
    int devices = 0, configChecks = 0, apiTicks = 0, diagnostics = 0, profits = 0, tables = 0, resources = 0,
        rescans = 0, pauses = 0;
    std::deque<int> keys;
    int64_t clockMs = 1000;

    void devicesPass() override { ++devices; }
    void checkConfigFile() override { ++configChecks; }
    void superviseApi(unsigned) override { ++apiTicks; }
    int readKey() override
    {
        if (keys.empty())
            return 0;
        int key = keys.front();
        keys.pop_front();
        return key;
    }
    void dumpDiagnostics() override { ++diagnostics; }
    void printProfitability() override { ++profits; }
    void printDevices() override { ++tables; }
    void printResources() override { ++resources; }
    void rescanImages() override { ++rescans; }
    int64_t nowMs() override { return clockMs; }
    void pause() override { ++pauses; }
};

class MainLoopTest : public ::testing::Test
{
protected:
    void SetUp() override { App::quitRequested = false; }
    void TearDown() override { App::quitRequested = false; }
};

TEST_F(MainLoopTest, TicksRunFrom0To20000AndBothEndsRunEveryDuty)
{
    FakeDuties duties;
    MainLoop loop(duties);
    // 20001 passes run ticks 0 through 20000 once each. The devices pass runs every fifth tick,
    // both ends included (20000/5 + 1 = 4001), and the config check every tenth (20000/10 + 1 =
    // 2001).
    for (unsigned i = 0; i < 20001; ++i)
        ASSERT_TRUE(loop.pass());
    EXPECT_EQ(loop.tick(), 0u) << "tick 20000 is followed by tick 0";
    EXPECT_EQ(duties.devices, 4001);
    EXPECT_EQ(duties.configChecks, 2001);
    ASSERT_TRUE(loop.pass()); // tick 0 again
    EXPECT_EQ(duties.devices, 4002);
    EXPECT_EQ(duties.configChecks, 2002);
    // The API is supervised on every pass: 20001 passes plus this one.
    EXPECT_EQ(duties.apiTicks, 20002);
}

TEST_F(MainLoopTest, KeysAreCaseSensitiveAndQEndsTheLoopOnTheNextPass)
{
    FakeDuties duties;
    // Uppercase D and Q and the unknown x do nothing. Lowercase q ends the loop, so the last d is
    // never read.
    duties.keys = {'D', 'Q', 'd', 'p', 's', 'm', 'x', 'q', 'd'};
    MainLoop loop(duties);
    loop.run();
    EXPECT_EQ(duties.diagnostics, 1);
    EXPECT_EQ(duties.profits, 1);
    EXPECT_EQ(duties.tables, 1);
    EXPECT_EQ(duties.resources, 1);
    EXPECT_EQ(duties.keys.size(), 1u) << "no pass after the one that read 'q'";
    // Eight passes read the eight keys up to q, and each one pauses.
    EXPECT_EQ(duties.pauses, 8);
}

TEST_F(MainLoopTest, ImagesAreRescannedWhenMoreThanAMinutePassedOnTheLoopsClock)
{
    FakeDuties duties;
    MainLoop loop(duties);
    // The loop's clock started at 1000 ms. Exactly 60000 ms later is not enough, because a rescan
    // needs more than a minute.
    duties.clockMs += 60000;
    loop.pass();
    EXPECT_EQ(duties.rescans, 0);
    duties.clockMs += 1;
    loop.pass();
    EXPECT_EQ(duties.rescans, 1);
    // The minute now counts from the rescan at 61001 ms, so another 60000 ms is again not enough.
    duties.clockMs += 60000;
    loop.pass();
    EXPECT_EQ(duties.rescans, 1);
    // A clock stepped back a day starts the minute over from the new time.
    duties.clockMs -= 86400000;
    // This pass takes the stepped-back time as the new start instead of waiting out the day.
    loop.pass();
    duties.clockMs += 60001;
    loop.pass();
    EXPECT_EQ(duties.rescans, 2);
}

} // namespace
