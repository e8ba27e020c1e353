// The software update checker against the maker-services double: its messages, its schedule and the
// bounds of its requests.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/updatemanager.h"
#include "tests/support/logcapture.h"
#include "tests/peers/makerservices.h"
#include "version.h"
#include "vlib/logging.h"

namespace {

class UpdateChecker : public ::testing::Test
{
protected:
    // Every test needs the double to be listening. Software checks go to its software/dev path,
    // and timestamps are turned off before any lines are captured for comparison.
    void SetUp() override
    {
        ASSERT_GT(services.port(), 0);
        logTimestamps = false;
        UpdateManager::softwareUrl = services.url("software/dev");
    }
    // Clears the firmware hooks a test installed, since they capture that test's locals by
    // reference.
    void TearDown() override { UpdateManager::firmware = {}; }

    MakerServices services;
};

TEST_F(UpdateChecker, MessagesFollowWhatTheTextsSay)
{
    // This is the build's own revision. A commit text equal to it, once trimmed, gives no
    // minor-update message.
    const std::string ownRevision = UpdateManager::revision();
    const std::string newRevision(40, 'a');
    struct Case
    {
        const char* what;
        std::string cli, commit;
        std::vector<std::string> expected;
    } cases[] = {
        {"both differ: the version message first",
         "1.0.4\r\n",
         newRevision + "\n",
         {"version|New software update `1.0.4` available",
          "|New minor software update `1.0.3RC11-" + newRevision + "` available"}},
        {"own version with line ends and own revision: nothing", "1.0.3RC11\r\n", ownRevision + "\r\n", {}},
        {"blanks anywhere are removed before comparing", "1.0.3 RC11", " " + ownRevision, {}},
        {"bytes that would drive the terminal are shown escaped",
         "\x1b[2J9.9",
         ownRevision,
         {"version|New software update `\\x1b[2J9.9` available"}},
    };
    // Each leveled entry reads level|text, with an empty level for a plain line. A new version is
    // logged at level version, and a new revision as a plain line that names both the version and
    // the revision.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both texts are replaced for every case, so no case sees the answers of the one before.
        ASSERT_TRUE(services.serve("software/dev/cli.txt", c.cli));
        ASSERT_TRUE(services.serve("software/dev/commit.txt", c.commit));
        LogCapture capture;
        UpdateManager::checkSoftwareUpdate();
        EXPECT_EQ(capture.leveled(), c.expected);
    }
}

TEST_F(UpdateChecker, BrokenAnswersGiveNoMessageAndNeverHoldTheThread)
{
    // Under each fault the double produces, the check must log no update message and must return
    // within 20 s.
    for (const char* fault : {"500", "huge"}) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(services.fault("software/dev/cli.txt", fault));
        ASSERT_TRUE(services.fault("software/dev/commit.txt", fault));
        LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        UpdateManager::checkSoftwareUpdate();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        for (const std::string& line : capture.texts())
            EXPECT_EQ(line.find("software update"), std::string::npos) << line;
    }
}

TEST_F(UpdateChecker, CheckRunsAtOnceThenEvery900SecondsAndStartsAPendingDownloadOnlyWhenIdle)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    // State 1 means a catalogue pass is running, as the message below says. Setting it to 0 later
    // is what lets a pending download start.
    int tagChecks = 0, downloads = 0, state = 1;
    bool pending = true;
    UpdateManager::firmware.checkUpdates = [&] { ++tagChecks; };
    UpdateManager::firmware.updatePending = [&] { return pending; };
    UpdateManager::firmware.downloadState = [&] { return state; };
    UpdateManager::firmware.downloadUpdates = [&] { ++downloads; };

    LogCapture capture;
    std::optional<int64_t> last;
    // With no earlier check, the first cycle checks at once, firmware before software, and the
    // later cycles measure from its time of 5000.
    ASSERT_TRUE(UpdateManager::cycle(last, 5000));
    EXPECT_EQ(tagChecks, 1);
    EXPECT_EQ(downloads, 0) << "a catalogue pass is running";
    const std::vector<std::string> first = capture.leveled();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "|[UPD] Checking for firmware updates...");
    EXPECT_EQ(first[1], "|[UPD] Checking for software updates...");

    state = 0;
    // At 5900, exactly 900 after the first check, the tags are not checked again, but the idle
    // state lets the pending download start.
    UpdateManager::cycle(last, 5900);
    EXPECT_EQ(tagChecks, 1);
    EXPECT_EQ(downloads, 1);
    pending = false;
    // At 5901 more than 900 have passed, so the tags are checked again. With nothing pending, no
    // second download starts.
    UpdateManager::cycle(last, 5901);
    EXPECT_EQ(tagChecks, 2);
    EXPECT_EQ(downloads, 1);
}

TEST_F(UpdateChecker, StopEndsTheThreadPromptly)
{
    ASSERT_TRUE(services.serve("software/dev/cli.txt", VELTRA_VERSION_TEXT));
    // Stop is called right after start, so the thread may still be in its first check and must
    // still end within 10 s.
    UpdateManager::start();
    const auto start = std::chrono::steady_clock::now();
    UpdateManager::stop();
    EXPECT_FALSE(UpdateManager::isRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

} // namespace
